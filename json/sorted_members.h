#pragma once
// The members of a map value: one vector of key/value pairs kept sorted by
// key, with the interface and the order of a std::map<std::string, V,
// std::less<>>. A decode builds a map in one allocation and a lookup walks
// one block, where a tree took a node and a rebalance per member.
//
// Unlike a tree, an insert or erase may move the other members: iterators,
// pointers and references into the map end with any insert or erase.
// Keys are reachable as non-const strings through iterators; changing one
// breaks the order, so code never does.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <optional>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "json/node_stock.h"

namespace nb::json {

// a < b in the order of std::string's compare (unsigned bytes, then the
// length), compared in words: keys are short and share prefixes, where a
// call to memcmp costs more than the compare. After equal leading words the
// last word is read overlapping them, so no byte past either key is read.
namespace key_order {
template <class W>
inline W Load(const char* s) noexcept {
  W w;
  std::memcpy(&w, s, sizeof w);
  if constexpr (sizeof(W) == 8) return __builtin_bswap64(w);
  else if constexpr (sizeof(W) == 4) return __builtin_bswap32(w);
  else return __builtin_bswap16(w);
}
// The first n >= sizeof(W) bytes of p and q, as far as they differ: <0, 0, >0.
template <class W>
inline int Words(const char* p, const char* q, std::size_t n) noexcept {
  std::size_t i = 0;
  for (; i + sizeof(W) <= n; i += sizeof(W)) {
    const W x = Load<W>(p + i), y = Load<W>(q + i);
    if (x != y) return x < y ? -1 : 1;
  }
  if (i < n) {
    const W x = Load<W>(p + n - sizeof(W)), y = Load<W>(q + n - sizeof(W));
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}
}  // namespace key_order

inline bool KeyLess(std::string_view a, std::string_view b) noexcept {
  const std::size_t n = a.size() < b.size() ? a.size() : b.size();
  int c = 0;
  if (n >= 8) c = key_order::Words<std::uint64_t>(a.data(), b.data(), n);
  else if (n >= 4) c = key_order::Words<std::uint32_t>(a.data(), b.data(), n);
  else if (n >= 2) c = key_order::Words<std::uint16_t>(a.data(), b.data(), n);
  else if (n == 1 && a[0] != b[0]) c = static_cast<unsigned char>(a[0]) < static_cast<unsigned char>(b[0]) ? -1 : 1;
  return c != 0 ? c < 0 : a.size() < b.size();
}

template <class V>
class SortedMembers {
 public:
  using key_type = std::string;
  using mapped_type = V;
  using value_type = std::pair<std::string, V>;
  using size_type = std::size_t;
  using difference_type = std::ptrdiff_t;
  using key_compare = std::less<>;
  using reference = value_type&;
  using const_reference = const value_type&;

 private:
  using Store = std::vector<value_type, BlockAllocator<value_type>>;

 public:
  using iterator = typename Store::iterator;
  using const_iterator = typename Store::const_iterator;
  using reverse_iterator = typename Store::reverse_iterator;
  using const_reverse_iterator = typename Store::const_reverse_iterator;

  SortedMembers() noexcept = default;
  SortedMembers(const SortedMembers&) = default;
  SortedMembers(SortedMembers&&) noexcept = default;
  SortedMembers& operator=(const SortedMembers&) = default;
  SortedMembers& operator=(SortedMembers&&) noexcept = default;
  // As a std::map: of equal keys the first one stays.
  SortedMembers(std::initializer_list<value_type> il) : v_(il) { order(false); }
  template <class It>
  SortedMembers(It first, It last) : v_(first, last) {
    order(false);
  }
  SortedMembers& operator=(std::initializer_list<value_type> il) {
    v_.assign(il);
    order(false);
    return *this;
  }

  iterator begin() noexcept { return v_.begin(); }
  iterator end() noexcept { return v_.end(); }
  const_iterator begin() const noexcept { return v_.begin(); }
  const_iterator end() const noexcept { return v_.end(); }
  const_iterator cbegin() const noexcept { return v_.begin(); }
  const_iterator cend() const noexcept { return v_.end(); }
  reverse_iterator rbegin() noexcept { return v_.rbegin(); }
  reverse_iterator rend() noexcept { return v_.rend(); }
  const_reverse_iterator rbegin() const noexcept { return v_.rbegin(); }
  const_reverse_iterator rend() const noexcept { return v_.rend(); }
  const_reverse_iterator crbegin() const noexcept { return v_.rbegin(); }
  const_reverse_iterator crend() const noexcept { return v_.rend(); }

  bool empty() const noexcept { return v_.empty(); }
  size_type size() const noexcept { return v_.size(); }
  size_type max_size() const noexcept { return v_.max_size(); }
  void reserve(size_type n) { v_.reserve(n); }
  void clear() noexcept { v_.clear(); }
  void swap(SortedMembers& o) noexcept { v_.swap(o.v_); }
  friend void swap(SortedMembers& a, SortedMembers& b) noexcept { a.swap(b); }
  key_compare key_comp() const { return {}; }

  // ---- lookup (any key type std::less<> compares with a std::string) ----

  template <class K>
  iterator lower_bound(const K& k) {
    return begin() + lower_index(probe(k));
  }
  template <class K>
  const_iterator lower_bound(const K& k) const {
    return begin() + lower_index(probe(k));
  }
  template <class K>
  iterator upper_bound(const K& k) {
    return begin() + upper_index(probe(k));
  }
  template <class K>
  const_iterator upper_bound(const K& k) const {
    return begin() + upper_index(probe(k));
  }
  template <class K>
  iterator find(const K& k) {
    return begin() + find_index(probe(k));
  }
  template <class K>
  const_iterator find(const K& k) const {
    return begin() + find_index(probe(k));
  }
  template <class K>
  std::pair<iterator, iterator> equal_range(const K& k) {
    iterator it = find(k);
    return {it, it == end() ? it : it + 1};
  }
  template <class K>
  std::pair<const_iterator, const_iterator> equal_range(const K& k) const {
    const_iterator it = find(k);
    return {it, it == end() ? it : it + 1};
  }
  template <class K>
  size_type count(const K& k) const {
    return find(k) == end() ? 0 : 1;
  }
  template <class K>
  bool contains(const K& k) const {
    return find(k) != end();
  }

  V& at(const key_type& k) { return v_[checked_index(k)].second; }
  const V& at(const key_type& k) const { return v_[checked_index(k)].second; }

  // ---- inserts -------------------------------------------------------------

  V& operator[](const key_type& k) { return try_emplace(k).first->second; }
  V& operator[](key_type&& k) { return try_emplace(std::move(k)).first->second; }

  template <class... A>
  std::pair<iterator, bool> try_emplace(const key_type& k, A&&... a) {
    return try_emplace_at(lower_index(probe(k)), k, std::forward<A>(a)...);
  }
  template <class... A>
  std::pair<iterator, bool> try_emplace(key_type&& k, A&&... a) {
    return try_emplace_at(lower_index(probe(k)), std::move(k), std::forward<A>(a)...);
  }
  template <class... A>
  iterator try_emplace(const_iterator hint, const key_type& k, A&&... a) {
    return try_emplace_at(hinted_index(hint, probe(k)), k, std::forward<A>(a)...).first;
  }
  template <class... A>
  iterator try_emplace(const_iterator hint, key_type&& k, A&&... a) {
    return try_emplace_at(hinted_index(hint, probe(k)), std::move(k), std::forward<A>(a)...).first;
  }

  template <class M>
  std::pair<iterator, bool> insert_or_assign(const key_type& k, M&& m) {
    return assign_at(lower_index(probe(k)), k, std::forward<M>(m));
  }
  template <class M>
  std::pair<iterator, bool> insert_or_assign(key_type&& k, M&& m) {
    return assign_at(lower_index(probe(k)), std::move(k), std::forward<M>(m));
  }
  template <class M>
  iterator insert_or_assign(const_iterator hint, const key_type& k, M&& m) {
    return assign_at(hinted_index(hint, probe(k)), k, std::forward<M>(m)).first;
  }
  template <class M>
  iterator insert_or_assign(const_iterator hint, key_type&& k, M&& m) {
    return assign_at(hinted_index(hint, probe(k)), std::move(k), std::forward<M>(m)).first;
  }

  // As a std::map's: nothing is inserted (and the arguments are left as
  // they are, when they name the key first) if the key is there.
  template <class... A>
  std::pair<iterator, bool> emplace(A&&... a) {
    return emplace_at(end(), false, std::forward<A>(a)...);
  }
  template <class... A>
  iterator emplace_hint(const_iterator hint, A&&... a) {
    return emplace_at(hint, true, std::forward<A>(a)...).first;
  }

  std::pair<iterator, bool> insert(const value_type& e) { return emplace(e); }
  std::pair<iterator, bool> insert(value_type&& e) { return emplace(std::move(e)); }
  template <class P, class = std::enable_if_t<std::is_constructible_v<value_type, P&&>>>
  std::pair<iterator, bool> insert(P&& e) {
    return emplace(std::forward<P>(e));
  }
  iterator insert(const_iterator hint, const value_type& e) { return emplace_hint(hint, e); }
  iterator insert(const_iterator hint, value_type&& e) { return emplace_hint(hint, std::move(e)); }
  template <class It>
  void insert(It first, It last) {
    for (; first != last; ++first) emplace_hint(end(), *first);
  }
  void insert(std::initializer_list<value_type> il) { insert(il.begin(), il.end()); }

  // ---- erase ---------------------------------------------------------------

  iterator erase(iterator pos) { return v_.erase(pos); }
  iterator erase(const_iterator pos) { return v_.erase(pos); }
  iterator erase(const_iterator first, const_iterator last) { return v_.erase(first, last); }
  size_type erase(const key_type& k) { return erase_key(probe(k)); }
  template <class K, class = std::enable_if_t<!std::is_convertible_v<K&&, const_iterator> &&
                                              !std::is_convertible_v<K&&, iterator> &&
                                              !std::is_same_v<std::remove_cvref_t<K>, key_type>>>
  size_type erase(K&& k) {
    return erase_key(probe(k));
  }
  template <class Pred>
  friend size_type erase_if(SortedMembers& m, Pred pred) {
    return std::erase_if(m.v_, pred);
  }

  // ---- a member taken out and put back (under a new key, say) ------------

  class node_type {
   public:
    node_type() = default;
    bool empty() const noexcept { return !e_; }
    explicit operator bool() const noexcept { return e_.has_value(); }
    key_type& key() const { return e_->first; }
    V& mapped() const { return e_->second; }

   private:
    friend class SortedMembers;
    mutable std::optional<value_type> e_;
  };
  struct insert_return_type {
    iterator position;
    bool inserted;
    node_type node;
  };
  node_type extract(const_iterator pos) {
    node_type n;
    auto at = begin() + (pos - cbegin());
    n.e_.emplace(std::move(*at));
    v_.erase(at);
    return n;
  }
  node_type extract(const key_type& k) {
    const size_type i = find_index(probe(k));
    return i == v_.size() ? node_type() : extract(cbegin() + static_cast<difference_type>(i));
  }
  // As a std::map's: a key that is there keeps its member, and the node
  // comes back in the result.
  insert_return_type insert(node_type&& n) {
    if (!n) return {end(), false, {}};
    const size_type i = lower_index(std::string_view(n.e_->first));
    if (holds(i, std::string_view(n.e_->first))) return {begin() + i, false, std::move(n)};
    auto it = v_.emplace(begin() + i, std::move(*n.e_));
    n.e_.reset();
    return {it, true, {}};
  }

  // ---- building in any order ---------------------------------------------

  // A builder that meets members in an order of their own (a decoder)
  // appends them here and calls restore_order once all are in; lookups and
  // inserts are wrong until then.
  template <class... A>
  value_type& append_unordered(A&&... a) {
    return v_.emplace_back(std::forward<A>(a)...);
  }
  // Sorts what append_unordered added; of equal keys the last one appended
  // stays, as when each member had been assigned in turn.
  void restore_order() { order(true); }

  friend bool operator==(const SortedMembers& a, const SortedMembers& b) { return a.v_ == b.v_; }

 private:
  // What a key is compared as: a text as a string_view (the order of
  // std::string's compare), anything else as it is.
  template <class K>
  static decltype(auto) probe(const K& k) {
    if constexpr (std::is_convertible_v<const K&, std::string_view>) return std::string_view(k);
    else return (k);
  }
  template <class P>
  static bool before(const std::string& a, const P& b) {
    if constexpr (std::is_same_v<P, std::string_view>) return KeyLess(a, b);
    else return std::less<>{}(a, b);
  }
  template <class P>
  static bool after(const std::string& a, const P& b) {
    if constexpr (std::is_same_v<P, std::string_view>) return KeyLess(b, a);
    else return std::less<>{}(b, a);
  }
  template <class P>
  static bool same(const std::string& a, const P& b) {
    if constexpr (std::is_same_v<P, std::string_view>) return std::string_view(a) == b;
    else return !std::less<>{}(a, b) && !std::less<>{}(b, a);
  }

  // The first member whose key is not before p.
  template <class P>
  size_type lower_index(const P& p) const {
    const value_type* base = v_.data();
    size_type lo = 0, n = v_.size();
    while (n > 0) {
      const size_type half = n / 2;
      if (before(base[lo + half].first, p)) {
        lo += half + 1;
        n -= half + 1;
      } else {
        n = half;
      }
    }
    return lo;
  }
  template <class P>
  size_type upper_index(const P& p) const {
    size_type i = lower_index(p);
    return i < v_.size() && same(v_[i].first, p) ? i + 1 : i;
  }
  template <class P>
  size_type find_index(const P& p) const {
    size_type i = lower_index(p);
    return i < v_.size() && same(v_[i].first, p) ? i : v_.size();
  }
  // lower_index, trying the hint first (most builders go in key order, with
  // the end as the hint).
  template <class P>
  size_type hinted_index(const_iterator hint, const P& p) const {
    const size_type h = static_cast<size_type>(hint - v_.begin());
    if ((h == 0 || before(v_[h - 1].first, p)) && (h == v_.size() || !before(v_[h].first, p))) return h;
    return lower_index(p);
  }
  // Whether the member at lower_index i holds key p.
  template <class P>
  bool holds(size_type i, const P& p) const {
    return i < v_.size() && same(v_[i].first, p);
  }

  template <class K, class... A>
  std::pair<iterator, bool> try_emplace_at(size_type i, K&& k, A&&... a) {
    if (holds(i, probe(k))) return {begin() + i, false};
    auto it = v_.emplace(begin() + i, std::piecewise_construct, std::forward_as_tuple(std::forward<K>(k)),
                         std::forward_as_tuple(std::forward<A>(a)...));
    return {it, true};
  }
  template <class K, class M>
  std::pair<iterator, bool> assign_at(size_type i, K&& k, M&& m) {
    if (holds(i, probe(k))) {
      v_[i].second = std::forward<M>(m);
      return {begin() + i, false};
    }
    return {v_.emplace(begin() + i, std::forward<K>(k), std::forward<M>(m)), true};
  }
  template <class... A>
  std::pair<iterator, bool> emplace_at(const_iterator hint, bool hinted, A&&... a) {
    if constexpr (sizeof...(A) == 2) {
      auto& k = first_of(a...);
      if constexpr (std::is_convertible_v<decltype(k), std::string_view>) {
        const std::string_view key(k);
        const size_type i = hinted ? hinted_index(hint, key) : lower_index(key);
        if (holds(i, key)) return {begin() + i, false};
        return {v_.emplace(begin() + i, std::forward<A>(a)...), true};
      }
    }
    value_type e(std::forward<A>(a)...);
    const size_type i = hinted ? hinted_index(hint, std::string_view(e.first)) : lower_index(std::string_view(e.first));
    if (holds(i, std::string_view(e.first))) return {begin() + i, false};
    return {v_.emplace(begin() + i, std::move(e)), true};
  }

  template <class P>
  size_type erase_key(const P& p) {
    const size_type i = lower_index(p);
    if (!holds(i, p)) return 0;
    v_.erase(begin() + i);
    return 1;
  }
  size_type checked_index(const key_type& k) const {
    const size_type i = find_index(probe(k));
    if (i == v_.size()) throw std::out_of_range("map::at");
    return i;
  }
  template <class F, class... R>
  static F& first_of(F& f, R&...) {
    return f;
  }

  // Sorts the members by key (stably) and keeps one of each key: the last
  // of equal keys when keep_last, else the first.
  void order(bool keep_last) {
    const size_type n = v_.size();
    size_type i = 1;
    while (i < n && before(v_[i - 1].first, std::string_view(v_[i].first))) ++i;
    if (i >= n) return;  // already in order, as most texts are
    std::stable_sort(v_.begin(), v_.end(), [](const value_type& a, const value_type& b) {
      return KeyLess(a.first, b.first);
    });
    size_type w = 0;
    for (size_type r = 0; r < n;) {
      size_type e = r + 1;
      while (e < n && v_[e].first == v_[r].first) ++e;
      const size_type keep = keep_last ? e - 1 : r;
      if (keep != w) v_[w] = std::move(v_[keep]);
      ++w;
      r = e;
    }
    v_.erase(v_.begin() + static_cast<difference_type>(w), v_.end());
  }

  Store v_;
};

}  // namespace nb::json
