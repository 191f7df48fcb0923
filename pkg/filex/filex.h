#pragma once
// File-system checks shared by the core's domains.

#include <initializer_list>
#include <string>
#include <string_view>

#include "errors/errors.h"

namespace nb::pkg::filex {

// True when the path exists (following symbolic links) and is a directory;
// false on any failure to read its status.
bool IsDir(const std::string& name);

// False only when the file system reports that the path does not exist; a
// failure of another kind (no permission, ...) counts as existing.
bool FileIsExisted(const std::string& filename);

// Creates dir and every missing parent (mode 0777 before the process's
// file-creation mask). Nothing is done when the path exists, even as a plain
// file.
errors::Result<void> MakeDir(const std::string& dir);

// Writes all of bytes to fd, going on after a write a signal interrupted;
// the error is the system's text for the write that failed.
errors::Result<void> WriteAll(int fd, std::string_view bytes);

}  // namespace nb::pkg::filex

namespace nb::pkg::filex {

// Paths from clients. Every road that turns a client's path into a disk
// path goes through these two, so that one rule decides what stays inside.

// A lexical, slash-separated join of the parts: empty and "." elements are
// dropped, ".." removes the element before it (never climbing above the
// start of an absolute path), repeated and trailing "/" go. An absolute
// later part does not replace the earlier ones ("/etc" adds "etc").
std::string Join(std::initializer_list<std::string_view> parts);

// Whether the last element of a checked path may be a link that is followed
// (a folder read, a file opened) or is the object itself (removed, renamed).
enum class Leaf { Follow, Own };

// The refusal of a path outside its root.
inline constexpr std::string_view kErrOutside = "路径不在允许的目录内";

// Checks a path the caller joined from client text (rel, the client's part,
// already inside path) against root: NUL and "\" in rel are refused; path
// must be root or lie below it after cleaning; the deepest existing
// ancestor of the path (of its parent with Leaf::Own), links resolved, must
// lie at or below the resolved root. Answers the cleaned path.
errors::Result<std::string> Contained(const std::string& root, const std::string& path, std::string_view rel,
                                      Leaf leaf);

// Join(root, rel) checked by Contained.
errors::Result<std::string> Inside(const std::string& root, std::string_view rel, Leaf leaf);

// The text with every "%XX" decoded once; a bad escape is an error.
errors::Result<std::string> PercentDecode(std::string_view text);

}  // namespace nb::pkg::filex
