// Date text on Windows: VarBstrFromDate for the user's default locale, which
// writes the short date, a blank and the time format (the date alone at
// midnight), converted from UTF-16 to UTF-8 like all event-row text.

#include "platform/date_text.hpp"

#include <windows.h>
// oleauto.h needs the types of windows.h first.
#include <oleauto.h>

#include <limits>

namespace quorvane {
namespace {

// Releases the BSTR that VarBstrFromDate allocates.
struct BstrHolder {
  BSTR value = nullptr;
  BstrHolder() = default;
  BstrHolder(const BstrHolder&) = delete;
  BstrHolder& operator=(const BstrHolder&) = delete;
  ~BstrHolder() { SysFreeString(value); }
};

// UTF-16 to UTF-8; false when the conversion fails.
bool WideToUtf8(const wchar_t* wide, int wide_length, std::string* out) {
  out->clear();
  if (wide_length == 0) return true;
  const int size = WideCharToMultiByte(CP_UTF8, 0, wide, wide_length, nullptr, 0, nullptr, nullptr);
  if (size <= 0) return false;
  out->resize(static_cast<std::size_t>(size));
  return WideCharToMultiByte(CP_UTF8, 0, wide, wide_length, out->data(), size, nullptr, nullptr) ==
         size;
}

}  // namespace

void InitLocaleForTimeText() {}

std::string DateTextFromLocal(const std::tm& local) {
  bool ok = false;
  const DATE date = OleDateFromLocal(local, &ok);
  if (!ok) return kInvalidDateTimeText;

  BstrHolder text;
  if (FAILED(VarBstrFromDate(date, LOCALE_USER_DEFAULT, 0, &text.value)) || text.value == nullptr) {
    return kInvalidDateTimeText;
  }
  std::string utf8;
  const UINT length = SysStringLen(text.value);
  if (length > static_cast<UINT>(std::numeric_limits<int>::max()) ||
      !WideToUtf8(text.value, static_cast<int>(length), &utf8) || utf8.empty()) {
    return kInvalidDateTimeText;
  }
  return utf8;
}

std::string EventTimeText(std::int64_t seconds_since_1970) {
  const __time64_t when = seconds_since_1970;
  std::tm local{};
  if (_localtime64_s(&local, &when) != 0) return kInvalidDateTimeText;
  return DateTextFromLocal(local);
}

std::string IsoTimeText(std::int64_t seconds_since_1970) {
  const __time64_t when = seconds_since_1970;
  std::tm local{};
  if (_localtime64_s(&local, &when) != 0) return kInvalidIsoTimeText;
  return IsoTimeTextFromLocal(local, seconds_since_1970);
}

std::string EventTimeTextNow() {
  return EventTimeText(static_cast<std::int64_t>(_time64(nullptr)));
}

}  // namespace quorvane
