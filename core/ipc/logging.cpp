/*
 * Carries a log call from a Logger to the handlers as one Record. The logger first settles whether
 * the level passes, then builds the record and offers it to its own handlers and to its parent's.
 * A handler filters again by its own level, then formats, repairs and writes the text under its
 * lock. A logger's mutex is released before a handler runs, so slow output does not stall changes
 * to the logger's settings. Loggers are never freed, so references to them stay valid.
 */
#include "core/ipc/logging.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <map>

#include "core/util/errors.hpp"
#include "core/util/stdio.hpp"
#include "core/util/utf8.hpp"

namespace core::logging {

std::string level_name(Level level) {
  switch (level) {
    case Level::NOTSET: return "NOTSET";
    case Level::DEBUG: return "DEBUG";
    case Level::INFO: return "INFO";
    case Level::WARNING: return "WARNING";
    case Level::ERROR: return "ERROR";
    case Level::CRITICAL: return "CRITICAL";
  }
  return "Level " + std::to_string(static_cast<int>(level));
}

// ---- Formatter ------------------------------------------------------------------

namespace {
constexpr std::string_view kFields[] = {"name", "levelname", "message", "asctime"};

std::string format_time(double created, const std::string& datefmt) {
  // floor, not truncation, keeps the fraction non-negative before the epoch: -0.25 gives second -1
  // and 750 ms.
  auto secs = static_cast<std::time_t>(std::floor(created));
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  const std::string& f = datefmt.empty() ? std::string("%Y-%m-%d %H:%M:%S") : datefmt;
  char buf[256];
  std::size_t n = std::strftime(buf, sizeof buf, f.c_str(), &tm);
  std::string out(buf, n);
  if (datefmt.empty()) {
    int ms = static_cast<int>((created - std::floor(created)) * 1000.0);
    char msbuf[8];
    std::snprintf(msbuf, sizeof msbuf, ",%03d", ms < 0 ? 0 : (ms > 999 ? 999 : ms));
    out += msbuf;
  }
  return out;
}

// Calls on_text for literal runs and on_field for each %(field)s of fmt.
template <class Text, class Field>
void scan_format(std::string_view fmt, Text on_text, Field on_field) {
  // For "%(name)s: 5%%" the callbacks get the text "", the field "name", the text ": 5" and the
  // text "%", so on_text must accept empty runs.
  std::size_t i = 0;
  while (i < fmt.size()) {
    std::size_t pct = fmt.find('%', i);
    if (pct == std::string_view::npos) {
      on_text(fmt.substr(i));
      return;
    }
    on_text(fmt.substr(i, pct - i));
    if (pct + 1 < fmt.size() && fmt[pct + 1] == '%') {
      on_text("%");
      i = pct + 2;
      continue;
    }
    std::size_t close = fmt.find(")s", pct);
    if (pct + 1 >= fmt.size() || fmt[pct + 1] != '(' || close == std::string_view::npos)
      throw ValueError("unsupported format at position " + std::to_string(pct));
    on_field(fmt.substr(pct + 2, close - pct - 2));
    i = close + 2;
  }
}
}  // namespace

// A dry run of the scan that format() uses, so a malformed string fails at set-up and not with the
// first record.
Formatter::Formatter(std::string fmt, std::string datefmt) : fmt_(std::move(fmt)), datefmt_(std::move(datefmt)) {
  scan_format(
      fmt_, [](std::string_view) {},
      [](std::string_view field) {
        for (auto known : kFields)
          if (field == known) return;
        throw ValueError("unsupported format field '" + std::string(field) + "'");
      });
}

std::string Formatter::format(const Record& r) const {
  std::string out;
  scan_format(
      fmt_, [&](std::string_view text) { out.append(text); },
      [&](std::string_view field) {
        // The final else can only mean asctime, since the constructor let no other name through; a
        // field added to kFields needs its own branch here.
        if (field == "name") out.append(r.name);
        else if (field == "levelname") out.append(level_name(r.level));
        else if (field == "message") out.append(r.message);
        else out.append(format_time(r.created, datefmt_));
      });
  if (!r.details.empty()) {
    if (out.empty() || out.back() != '\n') out.push_back('\n');
    out.append(r.details);
  }
  return out;
}

// ---- Handlers -------------------------------------------------------------------

void Handler::set_level(Level level) {
  std::lock_guard<std::mutex> lk(mu_);
  level_ = level;
}

void Handler::set_formatter(Formatter f) {
  std::lock_guard<std::mutex> lk(mu_);
  formatter_ = std::move(f);
}

// mu_ is not recursive and stays locked through emit(), so an emit() that logs back to this same
// handler would block on itself.
void Handler::handle(const Record& r) {
  std::lock_guard<std::mutex> lk(mu_);
  if (static_cast<int>(r.level) < static_cast<int>(level_)) return;
  try {
    std::string text = formatter_.format(r);
    if (!utf8::is_valid(text)) text = utf8::decode_replace(text);
    text.push_back('\n');
    emit(text, r);
  } catch (const std::exception& e) {
    try {
      write_stderr("--- Logging error ---\n" + describe_exception(e) + "\n");
    } catch (...) {
    }
  }
}

void StderrHandler::emit(const std::string& text, const Record&) { write_stderr(text); }

// O_APPEND puts each write at the file's current end, also when other processes append to it;
// O_CLOEXEC keeps the descriptor out of programs started with exec.
FileHandler::FileHandler(const std::filesystem::path& path)
    : fd_(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666)) {
  if (fd_ < 0) throw OsError(errno, path.string());
}

FileHandler::~FileHandler() { ::close(fd_); }

void FileHandler::emit(const std::string& text, const Record&) { write_all_fd(fd_, text); }

// ---- Loggers --------------------------------------------------------------------

Logger::Logger(std::string name, Logger* parent)
    : name_(std::move(name)), parent_(parent), level_(parent ? Level::NOTSET : Level::WARNING) {}

void Logger::set_level(Level level) {
  std::lock_guard<std::mutex> lk(mu_);
  level_ = level;
}

Level Logger::level() const {
  std::lock_guard<std::mutex> lk(mu_);
  return level_;
}

// The nearest level other than NOTSET decides, and a logger without a parent decides in any case.
// A named logger at NOTSET under a root at WARNING (30) thus refuses INFO (20) and passes ERROR
// (40).
bool Logger::is_enabled_for(Level level) const {
  for (const Logger* l = this; l; l = l->parent_) {
    Level own = l->level();
    if (own != Level::NOTSET || !l->parent_) return static_cast<int>(level) >= static_cast<int>(own);
  }
  return false;
}

void Logger::add_handler(std::shared_ptr<Handler> h) {
  std::lock_guard<std::mutex> lk(mu_);
  handlers_.push_back(std::move(h));
}

std::vector<std::shared_ptr<Handler>> Logger::handlers_snapshot() const {
  std::lock_guard<std::mutex> lk(mu_);
  return handlers_;
}

namespace {
double now_seconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}
}  // namespace

void Logger::emit_record(const Record& r) {
  bool handled = false;
  // Parents' levels are not asked here: a record the emitting logger accepted reaches the root's
  // handlers even when the root's own level is higher.
  for (Logger* l = this; l; l = l->parent_) {
    for (const auto& h : l->handlers_snapshot()) {
      // Set even if the handler's level then rejects the record, so a filtered record does not
      // fall through to the bare stderr output.
      handled = true;
      h->handle(r);
    }
  }
  // The facility's last resort: a process that set up no logging still sees warnings.
  if (!handled && static_cast<int>(r.level) >= static_cast<int>(Level::WARNING)) {
    std::string text = r.message;
    if (!r.details.empty()) text += "\n" + r.details;
    try {
      write_stderr(text + "\n");
    } catch (...) {
    }
  }
}

void Logger::log(Level level, std::string_view msg) {
  if (!is_enabled_for(level)) return;
  emit_record(Record{name_, level, std::string(msg), {}, now_seconds()});
}

void Logger::exception(std::string_view msg, const std::exception& e) {
  if (!is_enabled_for(Level::ERROR)) return;
  emit_record(Record{name_, Level::ERROR, std::string(msg), describe_exception(e), now_seconds()});
}

void Logger::exception(std::string_view msg) {
  if (!is_enabled_for(Level::ERROR)) return;
  emit_record(Record{name_, Level::ERROR, std::string(msg), "unknown error", now_seconds()});
}

namespace {
struct Registry {
  std::mutex mu;
  // std::less<> lets find() take a string_view without building a string first.
  std::map<std::string, Logger*, std::less<>> loggers;
};
Registry& registry() {
  static Registry& r = *new Registry;
  return r;
}
}  // namespace

Logger& root_logger() {
  static Logger& root = *new Logger("root", nullptr);
  return root;
}

// Named loggers hang directly off the root, whatever dots the name holds: "a.b" takes nothing from
// "a".
Logger& get_logger(std::string_view name) {
  if (name.empty() || name == "root") return root_logger();
  Registry& reg = registry();
  // Held from the lookup to the insertion, so two threads asking for the same new name get one
  // Logger.
  std::lock_guard<std::mutex> lk(reg.mu);
  auto it = reg.loggers.find(name);
  if (it != reg.loggers.end()) return *it->second;
  // Never destroyed: daemon threads may still log while the process exits.
  Logger* l = new Logger(std::string(name), &root_logger());
  reg.loggers.emplace(std::string(name), l);
  return *l;
}

}  // namespace core::logging
