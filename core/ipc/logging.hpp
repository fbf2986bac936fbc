#pragma once
// A small logging facility: a root logger, named loggers whose records go to their own
// handlers and then to the root's, levels, and handlers for stderr and for a file with
// %-style format strings.
//
// Thread-safe: loggers and handlers may be used from any thread; each handler writes a
// record whole (stderr: one write(2) per record). Logging never throws: a handler that
// fails reports "--- Logging error ---" on stderr and the caller goes on.
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace core::logging {

enum class Level : int { NOTSET = 0, DEBUG = 10, INFO = 20, WARNING = 30, ERROR = 40, CRITICAL = 50 };

// "DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL"; "NOTSET"; "Level N" for any other value.
std::string level_name(Level level);

// One log event.
struct Record {
  std::string name;     // the emitting logger's name ("root" for the root logger)
  Level level = Level::INFO;
  std::string message;  // already formatted by the caller
  std::string details;  // a failure's description, written on the lines after the message; "" for none
  double created = 0;   // seconds since the epoch
};

// %-style layout of a record. Fields: %(name)s, %(levelname)s, %(message)s, %(asctime)s,
// and %% for a percent sign. asctime is the record's local time in `datefmt` (strftime),
// or "%Y-%m-%d %H:%M:%S,mmm" when datefmt is empty.
class Formatter {
 public:
  // Throws ValueError for a field this formatter does not know.
  explicit Formatter(std::string fmt = "%(message)s", std::string datefmt = "");
  // The formatted line, followed by "\n" and the details when the record has them; no
  // final line end.
  std::string format(const Record& r) const;

 private:
  std::string fmt_;
  std::string datefmt_;
};

// Base of all handlers: a level of its own (NOTSET passes everything), a formatter, and
// a lock so that one record is written whole.
class Handler {
 public:
  Handler() = default;
  virtual ~Handler() = default;
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;

  void set_level(Level level);
  void set_formatter(Formatter f);
  // Formats the record and emits it under the handler's lock when its level passes.
  // Text that is not valid UTF-8 is passed on with U+FFFD in place of the bad bytes.
  void handle(const Record& r);

 protected:
  // Writes one formatted record; `text` ends with "\n". May throw; handle() reports it.
  virtual void emit(const std::string& text, const Record& r) = 0;

 private:
  std::mutex mu_;
  Level level_ = Level::NOTSET;
  Formatter formatter_;
};

// Writes each record to the process's standard error (fd 2) in one write.
class StderrHandler : public Handler {
 protected:
  void emit(const std::string& text, const Record& r) override;
};

// Appends each record to a file, opened at construction (created when missing).
class FileHandler : public Handler {
 public:
  // Throws OsError when the file cannot be opened.
  explicit FileHandler(const std::filesystem::path& path);
  ~FileHandler() override;

 protected:
  void emit(const std::string& text, const Record& r) override;

 private:
  int fd_;
};

class Logger {
 public:
  const std::string& name() const { return name_; }
  // NOTSET (the default of named loggers) means: use the root logger's level.
  void set_level(Level level);
  Level level() const;
  bool is_enabled_for(Level level) const;
  void add_handler(std::shared_ptr<Handler> h);

  void log(Level level, std::string_view msg);
  void debug(std::string_view msg) { log(Level::DEBUG, msg); }
  void info(std::string_view msg) { log(Level::INFO, msg); }
  void warning(std::string_view msg) { log(Level::WARNING, msg); }
  void error(std::string_view msg) { log(Level::ERROR, msg); }
  void critical(std::string_view msg) { log(Level::CRITICAL, msg); }
  // An ERROR record with the failure's description ("ValueError: boom") as its details.
  void exception(std::string_view msg, const std::exception& e);
  // The same for a failure that is not a std::exception.
  void exception(std::string_view msg);

  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

 private:
  friend Logger& root_logger();
  friend Logger& get_logger(std::string_view name);
  Logger(std::string name, Logger* parent);
  void emit_record(const Record& r);
  std::vector<std::shared_ptr<Handler>> handlers_snapshot() const;

  std::string name_;
  Logger* parent_;
  mutable std::mutex mu_;
  Level level_;
  std::vector<std::shared_ptr<Handler>> handlers_;
};

// The root logger: level WARNING until set, no handlers. While neither a logger nor the
// root has a handler, records of level WARNING and above are written to stderr as the
// bare message.
Logger& root_logger();
// The logger with this name, created on first use and kept for the process's life; ""
// and "root" give the root logger.
Logger& get_logger(std::string_view name);

}  // namespace core::logging
