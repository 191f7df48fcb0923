#pragma once
// Localized message texts: one YAML file per language in a folder, each
// mapping decimal message ids to texts, Chinese ("zh") as default language.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/errors.h"
#include "json/value.h"
#include "service/web/context.h"

namespace nb::service::web::middleware {

// The canonical form of a BCP 47 language tag ("en-us" → "en-US"), or an error
// when the text is no well-formed tag.
errors::Result<std::string> ParseLanguageTag(std::string_view text);

// Fills "{{.name}}" members of the template from data; nullopt when the
// template is malformed or names a member data does not have.
std::optional<std::string> ExecuteTemplate(std::string_view text, const std::optional<json::Value>& data);

class Catalogue {
 public:
  // Reads every file of dir (sorted by name): its name less ".yaml" must be a
  // language tag, and the file "<canonical tag>.yaml" must be a YAML mapping
  // from message id to a text or to a record whose "other" holds the text.
  static errors::Result<std::shared_ptr<const Catalogue>> Load(const std::string& dir);

  // The languages, in the order of their files.
  const std::vector<std::string>& Languages() const { return langs_; }

  // Best match of an "Accept-Language" value among the languages: the first
  // language when the value is empty, malformed or matches nothing; "zh"
  // when there are no languages.
  std::string Match(std::string_view accept_language) const;

  // The text of code in lang (lang must equal one of the languages, else
  // Chinese is used), falling back to Chinese; "" when none or when the
  // template fails.
  std::string Localize(std::string_view lang, std::int64_t code, const std::optional<json::Value>& data) const;

  // The unfilled text of code in exactly lang, or nullptr.
  const std::string* Text(std::string_view lang, std::int64_t code) const;

 private:
  friend const Catalogue& BuiltinCatalogue();
  std::vector<std::string> langs_;
  std::map<std::string, std::map<std::string, std::string>, std::less<>> texts_;
};

// The shipped Chinese texts, built into the program: the last source of a
// reply's message, so that no reply goes out with an empty one.
const Catalogue& BuiltinCatalogue();

// The message of an error reply, on every road that answers one: the
// configured text of code (filled from data; "" when there is none), else
// the error's own text, else the built-in Chinese text of code, else the
// error's full text, else the built-in text of the status, else the text of
// a bad request. Never empty.
std::string ReplyMessage(const std::string& configured, const std::string& own, std::int64_t code,
                         const std::optional<json::Value>& data, const std::string& errorText, int status);

// The language of a request: query "lang", else header "x-request-locale",
// else the best match of "Accept-Language".
std::string RequestLanguage(const Request& r, const Catalogue& cat);

}  // namespace nb::service::web::middleware
