/*
 * Sends console text to the wrapped stream first and then to the log hook, so a console error that
 * write absorbs does not cost the log its entry. TeeBuffer decodes bytes and passes them through
 * the same write, which gives both routes the same fallback and logging.
 */
#include "core/config/console_tee.hpp"

#include "core/outside/outside.hpp"
#include "core/util/errors.hpp"
#include "core/util/pytext.hpp"
#include "core/util/utf8.hpp"

namespace core::config::detail {

namespace {
// Offers a write to the server log. An unavailable hook is no error: in the watcher
// there is never one.
void offer_to_log(std::string_view text) {
  if (is_blank(text)) return;
  try {
    auto scanner = outside::load<outside::Scanner>();
    const auto& push = outside::require(*scanner, scanner->_push_log, "_push_log");
    push("server", std::string(text), std::nullopt);
  } catch (const ImportError&) {
  }
}
}  // namespace

void TeeStdout::write(std::string_view text) {
  // Without a wrapped stream the text goes to the log alone.
  if (_orig) {
    try {
      _orig->write(text);
    } catch (const UnicodeEncodeError&) {
      try {
        _orig->write(utf8::replace_non_ascii(text));
      } catch (...) {
      }
    } catch (const OsError&) {
      try {
        _orig->write(utf8::replace_non_ascii(text));
      } catch (...) {
      }
    }
  }
  offer_to_log(text);
}

void TeeStdout::flush() {
  if (_orig) _orig->flush();
}

int TeeStdout::fileno() {
  if (!_orig) throw OsError(0, "no fileno", true);
  return _orig->fileno();
}

// The tee must be owned by a shared_ptr, or shared_from_this throws; the view then keeps it alive.
std::shared_ptr<TeeBuffer> TeeStdout::buffer() { return std::make_shared<TeeBuffer>(shared_from_this()); }

std::size_t TeeBuffer::write(std::string_view data) {
  _ts->write(utf8::decode_replace(data));
  // Counts input bytes, not decoded ones: a lone 0xFF becomes the three-byte U+FFFD but counts as
  // 1.
  return data.size();
}

}  // namespace core::config::detail
