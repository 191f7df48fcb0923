#pragma once
// A pull reader of XML as it is inflated: start and end tags with their
// attributes, and the text between them copied only where the reader of a
// part asks for it. Nothing of the document is kept beyond the open tags,
// so a part of any size is read in a fixed amount of memory.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "errors/errors.h"

namespace nb::pkg::xlsx::detail {

class XmlStream {
 public:
  // Fills up to n bytes of buf; 0 at the end of the document.
  using Source = std::function<errors::Result<std::size_t>(char* buf, std::size_t n)>;
  // The error of text captured past its budget.
  using Overflow = std::function<errors::ResponseError()>;

  XmlStream(Source src, std::string part, Overflow overflow);

  enum class Event { Start, End, Eof };
  // The next tag. An empty-element tag gives Start, then End.
  errors::Result<Event> Next();

  // Of the tag just read: its local name (the part after a prefix).
  std::string_view Name() const { return Depth() ? std::string_view(open_.back()) : std::string_view(); }
  // The open elements, the current one included (after its End: excluded).
  std::size_t Depth() const { return open_.size(); }
  // The local name of the open element i levels above the current one ("" past the root).
  std::string_view Up(std::size_t i) const {
    return i < open_.size() ? std::string_view(open_[open_.size() - 1 - i]) : std::string_view();
  }
  // Of the last Start: an attribute's value by its local name ("" when absent).
  std::string_view Attr(std::string_view local) const;

  // Text met from now on is appended to *sink, each byte taken from *budget;
  // past the budget Next fails with the overflow error. nullptr: text is skipped.
  void Capture(std::string* sink, std::uint64_t* budget) {
    sink_ = sink;
    budget_ = budget;
  }

 private:
  int Get();
  int Peek();
  errors::ResponseError Malformed(std::string_view why) const;
  errors::Result<void> Text(int first);
  errors::Result<void> Append(std::string_view s);
  errors::Result<void> Entity(std::string& out);
  errors::Result<void> SkipUntil(std::string_view end);
  errors::Result<Event> Tag();

  Source src_;
  std::string part_;
  Overflow overflow_;
  std::vector<char> buf_;
  std::size_t at_ = 0, end_ = 0;
  bool eof_ = false;
  std::optional<errors::ResponseError> failed_;  // of the source
  std::vector<std::string> open_;
  std::vector<std::pair<std::string, std::string>> attrs_;
  std::string tag_;  // scratch of the tag being read
  bool pending_end_ = false;
  bool close_after_end_ = false;
  std::string* sink_ = nullptr;
  std::uint64_t* budget_ = nullptr;
};

}  // namespace nb::pkg::xlsx::detail
