/*
 * Builds the caller suffix that is added to log lines. SourceFolder takes the file path's folder
 * below src/, and QualifiedName takes the qualified name from the compiler's pretty function name.
 * FullName drops the leading namespaces that repeat the folder and adds a module prefix.
 * logFuncInfo cuts that full name at '/' into one of three shapes, and WriteWithSuffix appends the
 * result and writes the line at the given level.
 */
#include "record/system/utils/log/log.h"

#include <vector>

namespace record::system::utils::log {

namespace {

// Source folder relative to src/, e.g. "record/system/app".
std::string_view SourceFolder(std::string_view file) {
  // The part below src/ is found by the QUARN_SRC_DIR prefix, else after the last "/src/", else by
  // dropping a leading "src/". The file name is then cut off, so a file directly under src/ gives
  // an empty folder.
  constexpr std::string_view kRoot = QUARN_SRC_DIR;
  if (file.starts_with(kRoot)) {
    file.remove_prefix(kRoot.size());
  } else if (auto pos = file.rfind("/src/"); pos != std::string_view::npos) {
    file.remove_prefix(pos + 5);
  } else if (file.starts_with("src/")) {
    file.remove_prefix(4);
  }
  auto slash = file.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : file.substr(0, slash);
}

// Cuts at sep only outside <> and () pairs, so "std::vector<a::b>" stays one part at "::". An
// empty s gives one empty part.
std::vector<std::string_view> SplitOn(std::string_view s, std::string_view sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  int depth = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '<' || s[i] == '(') ++depth;
    if (s[i] == '>' || s[i] == ')') --depth;
    if (depth == 0 && s.substr(i).starts_with(sep)) {
      out.push_back(s.substr(start, i - start));
      // Skips the rest of sep so the next part starts just after it.
      i += sep.size() - 1;
      start = i + 1;
    }
  }
  out.push_back(s.substr(start));
  return out;
}

// "void record::system::app::APP::Run()" -> "record::system::app::APP::Run".
std::string_view QualifiedName(std::string_view pretty) {
  // Drops the " [with T = int]" tail that GCC adds to template functions.
  if (auto with = pretty.find(" [with "); with != std::string_view::npos) {
    pretty = pretty.substr(0, with);
  }
  int depth = 0;
  size_t open = std::string_view::npos;
  for (size_t i = 0; i < pretty.size(); ++i) {
    char c = pretty[i];
    if (c == '<') ++depth;
    if (c == '>') --depth;
    if (c == '(' && depth == 0) {
      // "{anonymous}" never takes this path; "operator()" keeps its parens.
      if (pretty.substr(0, i).ends_with("operator")) {
        ++i;
        continue;
      }
      open = i;
      break;
    }
  }
  // If no top-level parameter list was found, open is npos and the whole text is kept.
  std::string_view head = pretty.substr(0, open);
  depth = 0;
  size_t start = 0;
  for (size_t i = 0; i < head.size(); ++i) {
    if (head[i] == '<') ++depth;
    if (head[i] == '>') --depth;
    // The last top-level blank separates the return type from the name, so "...APP&
    // record::system::app::APP::Init" keeps only what follows it.
    if (head[i] == ' ' && depth == 0) start = i + 1;
  }
  head = head.substr(start);
  while (!head.empty() && (head.front() == '*' || head.front() == '&')) head.remove_prefix(1);
  return head;
}

}  // namespace

std::string FullName(std::string_view file, std::string_view function) {
  std::string_view folder = SourceFolder(file);
  std::vector<std::string_view> dirs;
  if (!folder.empty()) dirs = SplitOn(folder, "/");

  // Drop the namespaces that repeat the folder path; what is left is the
  // type and function.
  std::vector<std::string_view> parts = SplitOn(QualifiedName(function), "::");
  size_t skip = 0;
  // Each folder component must match the next namespace in turn, and "{anonymous}" is skipped
  // wherever it sits, even after the folders run out. For example, internal/watcher with
  // internal::watcher::{anonymous}::path2Course leaves only path2Course.
  for (size_t d = 0; skip < parts.size() && (d < dirs.size() || parts[skip] == "{anonymous}");) {
    if (parts[skip] == "{anonymous}") {
      ++skip;
    } else if (parts[skip] == dirs[d]) {
      ++skip;
      ++d;
    } else {
      break;
    }
  }
  std::string func;
  for (size_t i = skip; i < parts.size(); ++i) {
    // The remaining parts are joined with '.', leaving out any "{anonymous}".
    if (parts[i] == "{anonymous}") continue;
    if (!func.empty()) func += '.';
    func += parts[i];
  }
  if (func.empty()) return "";

  // Files directly under src/ and those under cmd/tolvane are named main.<func>, which logFuncInfo
  // turns into the placeholder suffix.
  if (folder.empty() || folder == "cmd/tolvane") return "main." + func;
  // Folders under record take the module quarn, and every other folder takes quarn/server.
  std::string module =
      folder.starts_with("record/") || folder == "record" ? "quarn" : "quarn/server";
  std::string path = module + "/" + std::string(folder);
  return path + "." + func;
}

std::string logFuncInfo(std::string_view full_name, unsigned line) {
  // A name without '/', such as main.* or an empty one, gets the placeholder suffix.
  if (full_name.empty() || full_name.find('/') == std::string_view::npos) return " <- ->";
  std::vector<std::string_view> segs;
  size_t start = 0;
  for (size_t i = 0; i <= full_name.size(); ++i) {
    if (i == full_name.size() || full_name[i] == '/') {
      segs.push_back(full_name.substr(start, i - start));
      start = i + 1;
    }
  }
  // "quarn/server.Run" has two segments and shows "server.Run". Longer names show the second
  // segment and the last, so quarn/record/system/app.APP.Run gives "record app.APP.Run".
  if (segs.size() == 2) return fmt::format(" <{} {}>", segs[1], line);
  return fmt::format(" <{} {} {}>", segs[1], segs.back(), line);
}

std::string CallerSuffix(const std::source_location& loc) {
  return logFuncInfo(FullName(loc.file_name(), loc.function_name()), loc.line());
}

void WriteWithSuffix(platform::log::Level level, std::string message,
                     const std::source_location& loc) {
  message += CallerSuffix(loc);
  platform::log::Write(level, message);
}

}  // namespace record::system::utils::log
