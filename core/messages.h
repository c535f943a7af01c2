// The message table "unitrs": every text the program shows outside its window
// layouts, looked up by name. Each entry has a fixed English default and a
// current text that the interface language may replace; code reads the current
// text. A translation identifies an entry as "unitrs." followed by its name.
//
// Texts with placeholders ("%s" text, "%d" integer) are never used as a printf
// format. They pass the format guard CheckFormatText and are filled in by
// FormatMsg, which replaces those placeholders and nothing else. GuardedMsg is
// the one-call form of the caller pattern: the translated text when its
// placeholders fit, else the caller's English fallback.
//
// Threads: any thread may read at any time, also while another switches the
// language: a text the table once held is never changed nor freed, a switch
// only points each entry at another text.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace velno {

// Prefix of an entry's identifier for the translator: "unitrs." + name.
inline constexpr std::string_view kMsgIdPrefix = "unitrs.";

// Current text of the entry. Throws std::out_of_range for an unknown name
// (a programming error). The reference stays valid, and its text unchanged,
// for the whole run; a translation set or reset later is what the next call
// returns.
const std::string& Msg(std::string_view name);
// The fixed English default text. Throws std::out_of_range for an unknown name.
const std::string& MsgDefault(std::string_view name);
// Whether the table has an entry of that name.
bool HasMsg(std::string_view name);
// Replaces the current text; false (nothing changed) for an unknown name, so a
// translation file with stale entries is harmless.
bool SetMsgTranslation(std::string_view name, std::string text);
// Every current text back to its default.
void ResetTranslations();

// Number of entries.
std::size_t MessageCount();
// Calls fn(name, current text, default text) for every entry, in table order.
void ForEachMessage(
    const std::function<void(std::string_view name, const std::string& current, const std::string& def)>& fn);

// The format guard. Builds the text's placeholder signature: every "%" that is
// not the last character and is followed by "s" or "d" (lower case) adds
// "%s " or "%d "; so "%%s" counts as one "%s", and other directives ("%5s",
// "%S", "%x") add nothing. The signature, trimmed of blanks, must equal
// expected ("%s", "%s %s", "%d %s", "%d %d %s", ... or "" for none).
// On a mismatch it writes "Error format line " + text to the daily log and
// returns false.
bool CheckFormatText(std::string_view text, std::string_view expected);

// One argument of FormatMsg: a text or an integer (any width up to 64 bits,
// signed or unsigned), kept as its text.
class FmtArg {
 public:
  FmtArg(const char* s) : text_(s ? s : "") {}
  FmtArg(std::string_view s) : text_(s) {}
  FmtArg(const std::string& s) : text_(s) {}
  FmtArg(std::string&& s) : text_(std::move(s)) {}
  template <std::integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>)
  FmtArg(T v) {
    if constexpr (std::is_signed_v<T>)
      text_ = std::to_string(static_cast<std::int64_t>(v));
    else
      text_ = std::to_string(static_cast<std::uint64_t>(v));
  }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// Replaces, from left to right, each placeholder that CheckFormatText counts
// ("%s" or "%d"; in "%%s" the second "%" with the "s") by the next argument's
// text. Nothing else is interpreted: "%%", "%n", "%x", "%5d" stay as they are,
// and argument texts are inserted as they are (a "%s" inside one is not
// expanded). A placeholder without an argument stays in the text; extra
// arguments are ignored. Either kind of argument fills either placeholder.
std::string FormatMsg(std::string_view text, std::initializer_list<FmtArg> args);
// The same with an argument list built at run time.
std::string FormatMsg(std::string_view text, const std::vector<FmtArg>& args);

// The caller pattern in one call: the entry's current text formatted with args
// when CheckFormatText accepts it for signature, else fallback_english (the
// caller's own English format) formatted with the same args. A refusal costs
// one log line.
std::string GuardedMsg(std::string_view name, std::string_view signature, std::string_view fallback_english,
                       std::initializer_list<FmtArg> args);

// For messages that are shown only when the guard accepts them (no fallback):
// the formatted current text, or nothing when the guard refuses it.
std::optional<std::string> GuardedMsgOrNone(std::string_view name, std::string_view signature,
                                            std::initializer_list<FmtArg> args);

}  // namespace velno
