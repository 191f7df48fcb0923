/*
 * Turns the bytes of one XML part into Start, End and Eof events, one for each call of Next.
 * Character data is no event: it is appended to the sink, if one is set, before the next event is
 * returned, and charged to the budget if there is one. Next sorts out what follows a "<" and
 * leaves real tags to Tag, while Peek alone calls the source. The stack open_ holds the local
 * names of the open elements; end tags are matched against it, and input that ends while it holds
 * names is an error.
 */
#include "pkg/xlsx/xml_stream.h"

namespace nb::pkg::xlsx::detail {

namespace {

// A start tag (its name and attributes) longer than this is refused: no
// workbook part needs one, and each is held whole while it is read.
constexpr std::size_t kMaxTag = 64 << 10;
// Bounds open_, which keeps one name for each open element: 256 may be open at once, and a further
// start tag fails.
constexpr std::size_t kMaxDepth = 256;

// Takes an int so that the -1 of Peek counts as not blank, which ends the skipping loops at the
// end of the input.
bool Blank(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view Local(std::string_view n) {
  auto at = n.find(':');
  return at == std::string_view::npos ? n : n.substr(at + 1);
}

// U+4E2D, for example, takes the three-byte branch and gives E4 B8 AD. Entity has ruled out 0,
// surrogates and values above 0x10FFFF before it calls this.
void PutUtf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace

XmlStream::XmlStream(Source src, std::string part, Overflow overflow)
    : src_(std::move(src)), part_(std::move(part)), overflow_(std::move(overflow)), buf_(64 << 10) {}

// Refills the buffer only once it is used up. -1 means the end of the input or a failed source,
// and only failed_ tells them apart; after either the source is not called again. Bytes are
// returned unsigned, so 0xFF is not taken for -1.
int XmlStream::Peek() {
  if (at_ == end_) {
    if (eof_ || failed_) return -1;
    auto n = src_(buf_.data(), buf_.size());
    if (!n) {
      failed_ = n.error();
      return -1;
    }
    if (*n == 0) {
      eof_ = true;
      return -1;
    }
    at_ = 0;
    end_ = *n;
  }
  return static_cast<unsigned char>(buf_[at_]);
}

int XmlStream::Get() {
  int c = Peek();
  if (c >= 0) ++at_;
  return c;
}

// A failed source looks like an early end to the parsing code, so its own error goes before the
// complaint about the document.
errors::ResponseError XmlStream::Malformed(std::string_view why) const {
  if (failed_) return *failed_;
  return errors::Errorf("解析工作簿[%s]失败:%s", part_, why);
}

// The view points into attrs_, which the next start tag clears. Prefixes are ignored ("r:id"
// answers to "id"), and a missing attribute looks the same as an empty one.
std::string_view XmlStream::Attr(std::string_view local) const {
  for (const auto& [k, v] : attrs_)
    if (Local(k) == local) return v;
  return {};
}

// A piece larger than the remaining budget is refused whole, before anything is subtracted or
// stored. Without a sink nothing is charged.
errors::Result<void> XmlStream::Append(std::string_view s) {
  if (!sink_ || s.empty()) return {};
  if (budget_) {
    if (*budget_ < s.size()) return errors::Err(overflow_());
    *budget_ -= s.size();
  }
  sink_->append(s);
  return {};
}

// After "&": the character a reference names. An unknown or unfinished
// reference stays as written.
errors::Result<void> XmlStream::Entity(std::string& out) {
  std::string name;
  while (name.size() < 12) {
    int c = Peek();
    if (c < 0 || c == '<' || c == '&' || Blank(c)) break;
    Get();
    if (c == ';') {
      if (name == "lt") out += '<';
      else if (name == "gt") out += '>';
      else if (name == "amp") out += '&';
      else if (name == "quot") out += '"';
      else if (name == "apos") out += '\'';
      else if (name.size() > 1 && name[0] == '#') {
        bool hex = name[1] == 'x' || name[1] == 'X';
        std::string_view digits = std::string_view(name).substr(hex ? 2 : 1);
        std::uint32_t cp = 0;
        // Eight digits at most keep cp within 32 bits (FFFFFFFF in hex, 99999999 in decimal), so a
        // wrapped value cannot pass the range check below.
        bool ok = !digits.empty() && digits.size() <= 8;
        for (char d : digits) {
          int v = d >= '0' && d <= '9' ? d - '0'
                  : hex && d >= 'a' && d <= 'f' ? d - 'a' + 10
                  : hex && d >= 'A' && d <= 'F' ? d - 'A' + 10
                                                : -1;
          if (v < 0) ok = false;
          else cp = cp * (hex ? 16 : 10) + static_cast<std::uint32_t>(v);
        }
        if (ok && cp > 0 && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF)) PutUtf8(out, cp);
        else out += "&" + name + ";";
      } else {
        out += "&" + name + ";";
      }
      return {};
    }
    name += static_cast<char>(c);
  }
  out += "&" + name;
  return {};
}

// A run of character data, up to the next "<" (line ends read as "\n").
errors::Result<void> XmlStream::Text(int first) {
  if (!sink_) {
    while (Peek() >= 0 && Peek() != '<') Get();
    return {};
  }
  std::string chunk;
  chunk.reserve(4096);
  int c = first;
  for (;;) {
    if (c == '&') {
      if (auto r = Entity(chunk); !r) return r;
    } else if (c == '\r') {
      if (Peek() == '\n') Get();
      chunk += '\n';
    } else {
      chunk += static_cast<char>(c);
    }
    // Handing the run on in pieces keeps chunk small and lets a long text meet the budget while it
    // is still being read.
    if (chunk.size() >= 4096) {
      if (auto r = Append(chunk); !r) return r;
      chunk.clear();
    }
    c = Peek();
    if (c < 0 || c == '<') break;
    Get();
  }
  return Append(chunk);
}

// Comparing a sliding window finds a marker that overlaps its own beginning: for "-->" in "--->"
// the window goes from "---" to "-->" and matches.
errors::Result<void> XmlStream::SkipUntil(std::string_view end) {
  std::string last;  // the bytes read most recently, as many as end has
  for (;;) {
    int c = Get();
    if (c < 0) return errors::Err(Malformed("文档不完整"));
    last += static_cast<char>(c);
    if (last.size() > end.size()) last.erase(0, 1);
    if (last == end) return {};
  }
}

errors::Result<XmlStream::Event> XmlStream::Next() {
  // The name of an ended element stays on open_ until the call after its End. An empty tag thus
  // takes three calls: Start with pending_end_ set, End with the name still open, and then the pop
  // before reading goes on.
  if (close_after_end_) {
    open_.pop_back();
    close_after_end_ = false;
  }
  if (pending_end_) {
    pending_end_ = false;
    close_after_end_ = true;
    return Event::End;
  }
  for (;;) {
    int c = Get();
    if (c < 0) {
      if (failed_) return errors::Err(*failed_);
      if (!open_.empty()) return errors::Err(Malformed("文档不完整"));
      return Event::Eof;
    }
    if (c != '<') {
      if (!open_.empty()) {
        NB_TRY(Text(c));
      } else if (!Blank(c)) {
        return errors::Err(Malformed("根元素外有文本"));
      }
      continue;
    }
    c = Peek();
    if (c == '?') {
      NB_TRY(SkipUntil("?>"));
      continue;
    }
    if (c == '!') {
      Get();
      std::string head;
      while (head.size() < 7 && Peek() >= 0 && Peek() != '>' && head != "--") head += static_cast<char>(Get());
      if (head == "--") {
        NB_TRY(SkipUntil("-->"));
      } else if (head == "[CDATA[") {
        // Character data as written, to "]]>".
        std::string chunk;
        for (;;) {
          int d = Get();
          if (d < 0) return errors::Err(Malformed("文档不完整"));
          chunk += static_cast<char>(d);
          if (chunk.size() >= 3 && chunk.compare(chunk.size() - 3, 3, "]]>") == 0) {
            chunk.resize(chunk.size() - 3);
            break;
          }
          if (chunk.size() >= 4096) {
            // Keep the last two bytes: they may begin the end marker.
            NB_TRY(Append(std::string_view(chunk).substr(0, chunk.size() - 2)));
            chunk.erase(0, chunk.size() - 2);
          }
        }
        NB_TRY(Append(chunk));
      } else {
        // A declaration (DOCTYPE): skipped with its internal subset; its
        // entities are never expanded.
        int depth = 0;
        for (;;) {
          int d = Get();
          if (d < 0) return errors::Err(Malformed("文档不完整"));
          if (d == '[') ++depth;
          else if (d == ']') --depth;
          else if (d == '>' && depth <= 0) break;
        }
      }
      continue;
    }
    return Tag();
  }
}

// After "<": a start or end tag.
errors::Result<XmlStream::Event> XmlStream::Tag() {
  bool closing = Peek() == '/';
  if (closing) Get();
  tag_.clear();
  for (;;) {
    int c = Peek();
    if (c < 0) return errors::Err(Malformed("文档不完整"));
    if (Blank(c) || c == '>' || c == '/') break;
    Get();
    tag_ += static_cast<char>(c);
    if (tag_.size() > kMaxTag) return errors::Err(Malformed("标签过长"));
  }
  if (tag_.empty()) return errors::Err(Malformed("标签无名称"));
  if (closing) {
    while (Blank(Peek())) Get();
    if (Get() != '>') return errors::Err(Malformed("结束标签不完整"));
    if (open_.empty() || open_.back() != Local(tag_)) return errors::Err(Malformed("结束标签不匹配"));
    close_after_end_ = true;
    return Event::End;
  }
  attrs_.clear();
  // Sums the tag's name and its attributes, so many short attributes meet kMaxTag just as one long
  // value does.
  std::size_t size = tag_.size();
  bool empty = false;
  for (;;) {
    while (Blank(Peek())) Get();
    int c = Get();
    if (c < 0) return errors::Err(Malformed("文档不完整"));
    if (c == '>') break;
    if (c == '/') {
      if (Get() != '>') return errors::Err(Malformed("标签不完整"));
      empty = true;
      break;
    }
    std::string name(1, static_cast<char>(c));
    while (Peek() >= 0 && !Blank(Peek()) && Peek() != '=' && Peek() != '>' && Peek() != '/') {
      name += static_cast<char>(Get());
      if (size + name.size() > kMaxTag) return errors::Err(Malformed("标签过长"));
    }
    while (Blank(Peek())) Get();
    if (Get() != '=') return errors::Err(Malformed("属性缺少值"));
    while (Blank(Peek())) Get();
    int quote = Get();
    if (quote != '"' && quote != '\'') return errors::Err(Malformed("属性值缺少引号"));
    std::string value;
    for (;;) {
      int d = Get();
      if (d < 0) return errors::Err(Malformed("文档不完整"));
      if (d == quote) break;
      if (d == '<') return errors::Err(Malformed("属性值中有<"));
      if (d == '&') {
        NB_TRY(Entity(value));
      } else if (Blank(d)) {
        // Blanks in a value become spaces, and "\r\n" gives one space, not two.
        if (d == '\r' && Peek() == '\n') Get();
        value += ' ';
      } else {
        value += static_cast<char>(d);
      }
      if (size + name.size() + value.size() > kMaxTag) return errors::Err(Malformed("标签过长"));
    }
    size += name.size() + value.size();
    attrs_.emplace_back(std::move(name), std::move(value));
  }
  if (open_.size() >= kMaxDepth) return errors::Err(Malformed("元素嵌套过深"));
  open_.emplace_back(Local(tag_));
  pending_end_ = empty;
  return Event::Start;
}

}  // namespace nb::pkg::xlsx::detail
