// The kernel's formatted printing (DbgPrint, _vsnprintf, the safe string library), following the
// platform's conventions rather than the host's: 'l' is 32 bits, I64 and ll are 64, I is pointer
// sized, %ws/%ls/%S take wide strings, %wZ a PUNICODE_STRING and %Z a PANSI_STRING.
#include "internal.h"

#include <cstdio>
#include <cstdlib>

namespace wk::internal {
namespace {

std::mutex &debug_lock() {
    static std::mutex *m = new std::mutex();
    return *m;
}
std::vector<std::string> &debug_lines() {
    static std::vector<std::string> *lines = new std::vector<std::string>();
    return *lines;
}
const size_t kDebugLineLimit = 20000;

std::string wide_arg(const WCHAR *text, int precision) {
    if (text == nullptr) {
        return "(null)";
    }
    size_t n = 0;
    while (text[n] != 0 && (precision < 0 || n < static_cast<size_t>(precision))) {
        ++n;
    }
    std::vector<WCHAR> copy(text, text + n);
    copy.push_back(0);
    return utf8(copy.data());
}

// "%<flags><width>s" for a string argument already converted to narrow text.
std::string string_spec(const std::string &flags, int width) {
    std::string spec(1, '%');
    spec.append(flags);
    if (width >= 0) {
        spec.append(std::to_string(width));
    }
    spec.push_back('s');
    return spec;
}

// Formats into a std::string; `wide_default` selects the meaning of %s and %c (wide printf).
std::string format_core(const char *format, va_list args, bool wide_default) {
    std::string out;
    for (const char *p = format; *p != 0; ++p) {
        if (*p != '%') {
            out += *p;
            continue;
        }
        const char *start = p++;
        if (*p == '%') {
            out += '%';
            continue;
        }
        std::string flags;
        while (*p == '-' || *p == '+' || *p == ' ' || *p == '#' || *p == '0') {
            flags += *p++;
        }
        int width = -1;
        if (*p == '*') {
            width = va_arg(args, int);
            ++p;
        } else if (*p >= '0' && *p <= '9') {
            width = 0;
            while (*p >= '0' && *p <= '9') {
                width = width * 10 + (*p++ - '0');
            }
        }
        int precision = -1;
        if (*p == '.') {
            ++p;
            precision = 0;
            if (*p == '*') {
                precision = va_arg(args, int);
                ++p;
            } else {
                while (*p >= '0' && *p <= '9') {
                    precision = precision * 10 + (*p++ - '0');
                }
            }
        }
        enum { Default, Short, Char, Long64, Wide, Narrow } size = Default;
        for (;;) {
            if (p[0] == 'I' && p[1] == '6' && p[2] == '4') {
                size = Long64;
                p += 3;
            } else if (p[0] == 'I' && p[1] == '3' && p[2] == '2') {
                size = Default;
                p += 3;
            } else if (*p == 'I' || *p == 'z' || *p == 'j' || *p == 't') {
                size = Long64;
                ++p;
            } else if (p[0] == 'l' && p[1] == 'l') {
                size = Long64;
                p += 2;
            } else if (*p == 'l' || *p == 'w') {
                size = Wide; // for integers this is 32 bits, as on the platform
                ++p;
            } else if (p[0] == 'h' && p[1] == 'h') {
                size = Char;
                p += 2;
            } else if (*p == 'h') {
                size = Short;
                ++p;
            } else if (*p == 'L') {
                size = Long64;
                ++p;
            } else {
                break;
            }
        }
        char conv = *p;
        if (conv == 0) {
            out.append(start);
            break;
        }
        std::string spec(1, '%');
        spec.append(flags);
        if (width >= 0) {
            spec += std::to_string(width);
        }
        if (precision >= 0) {
            spec.push_back('.');
            spec.append(std::to_string(precision));
        }
        char buffer[512];
        switch (conv) {
        case 'd':
        case 'i':
        case 'u':
        case 'x':
        case 'X':
        case 'o': {
            bool is_signed = conv == 'd' || conv == 'i';
            if (size == Long64) {
                spec += "ll";
                spec += conv;
                if (is_signed) {
                    snprintf(buffer, sizeof buffer, spec.c_str(), va_arg(args, long long));
                } else {
                    snprintf(buffer, sizeof buffer, spec.c_str(), va_arg(args, unsigned long long));
                }
            } else {
                int value = va_arg(args, int);
                if (size == Short) {
                    value = is_signed ? static_cast<short>(value) : static_cast<unsigned short>(value);
                } else if (size == Char) {
                    value = is_signed ? static_cast<signed char>(value) : static_cast<unsigned char>(value);
                }
                spec += conv;
                if (is_signed) {
                    snprintf(buffer, sizeof buffer, spec.c_str(), value);
                } else {
                    snprintf(buffer, sizeof buffer, spec.c_str(), static_cast<unsigned int>(value));
                }
            }
            out += buffer;
            break;
        }
        case 'p': {
            void *value = va_arg(args, void *);
            snprintf(buffer, sizeof buffer, "%016llX",
                     static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(value)));
            out += buffer;
            break;
        }
        case 'c':
        case 'C': {
            int value = va_arg(args, int);
            bool wide = (conv == 'C') != (size == Wide || (wide_default && size != Short));
            std::string text;
            if (wide) {
                WCHAR w[2] = {static_cast<WCHAR>(value), 0};
                text = utf8(w);
            } else {
                text = std::string(1, static_cast<char>(value));
            }
            spec += "s";
            snprintf(buffer, sizeof buffer, spec.c_str(), text.c_str());
            out += buffer;
            break;
        }
        case 's':
        case 'S': {
            bool wide;
            if (size == Wide) {
                wide = true;
            } else if (size == Short) {
                wide = false;
            } else {
                wide = (conv == 'S') != wide_default;
            }
            std::string text;
            if (wide) {
                text = wide_arg(va_arg(args, const WCHAR *), precision);
            } else {
                const char *value = va_arg(args, const char *);
                text = value != nullptr ? value : "(null)";
            }
            std::string text_spec = string_spec(flags, width);
            if (!wide && precision >= 0 && text.size() > static_cast<size_t>(precision)) {
                text.resize(precision);
            }
            std::string piece(text.size() + (width > 0 ? width : 0) + 1, '\0');
            snprintf(piece.data(), piece.size(), text_spec.c_str(), text.c_str());
            out += piece.c_str();
            break;
        }
        case 'Z': {
            std::string text;
            if (size == Wide) {
                auto *value = va_arg(args, const UNICODE_STRING *);
                text = value != nullptr ? utf8(value) : "(null)";
            } else {
                auto *value = va_arg(args, const ANSI_STRING *);
                text = (value != nullptr && value->Buffer != nullptr)
                           ? std::string(value->Buffer, value->Length)
                           : "(null)";
            }
            std::string text_spec = string_spec(flags, width);
            std::string piece(text.size() + (width > 0 ? width : 0) + 1, '\0');
            snprintf(piece.data(), piece.size(), text_spec.c_str(), text.c_str());
            out += piece.c_str();
            break;
        }
        case 'e':
        case 'E':
        case 'f':
        case 'g':
        case 'G': {
            spec += conv;
            snprintf(buffer, sizeof buffer, spec.c_str(), va_arg(args, double));
            out += buffer;
            break;
        }
        case 'n':
            (void)va_arg(args, void *); // never written: a format string must not write memory
            break;
        default:
            out.append(start, p + 1);
            break;
        }
    }
    return out;
}

} // namespace

std::string format_to_string(const char *format, va_list args) {
    return format_core(format, args, false);
}

// Copies in the manner of _vsnprintf: no terminator when the text exactly fills the buffer,
// -1 when it does not fit.
int format_narrow(char *out, size_t count, const char *format, va_list args) {
    std::string text = format_core(format, args, false);
    size_t n = text.size();
    if (n < count) {
        std::memcpy(out, text.data(), n);
        out[n] = 0;
        return static_cast<int>(n);
    }
    if (count > 0) {
        std::memcpy(out, text.data(), count);
    }
    return n == count ? static_cast<int>(n) : -1;
}

std::u16string format_wide_string(const WCHAR *format, va_list args) {
    return utf16(format_core(utf8(format).c_str(), args, true));
}

int format_wide(WCHAR *out, size_t count, const WCHAR *format, va_list args) {
    std::u16string wide = format_wide_string(format, args);
    size_t n = wide.size();
    if (n < count) {
        std::memcpy(out, wide.data(), n * sizeof(WCHAR));
        out[n] = 0;
        return static_cast<int>(n);
    }
    if (count > 0) {
        std::memcpy(out, wide.data(), count * sizeof(WCHAR));
    }
    return n == count ? static_cast<int>(n) : -1;
}

void debug_print_line(const std::string &text) {
    static const bool echo = std::getenv("WK_DBGPRINT") != nullptr;
    if (echo) {
        fprintf(stderr, "[DbgPrint] %s", text.c_str());
    }
    std::lock_guard<std::mutex> lock(debug_lock());
    if (debug_lines().size() < kDebugLineLimit) {
        debug_lines().push_back(text);
    }
}

} // namespace wk::internal

namespace wk {
std::vector<std::string> debug_output() {
    std::lock_guard<std::mutex> lock(internal::debug_lock());
    return internal::debug_lines();
}
void clear_debug_output() {
    std::lock_guard<std::mutex> lock(internal::debug_lock());
    internal::debug_lines().clear();
}
} // namespace wk

using namespace wk::internal;

namespace {

NTSTATUS safe_print_narrow(char *dest, size_t cch, const std::string &text) {
    if (dest == nullptr || cch == 0 || cch > NTSTRSAFE_MAX_CCH) {
        return STATUS_INVALID_PARAMETER;
    }
    size_t n = text.size();
    NTSTATUS status = STATUS_SUCCESS;
    if (n > cch - 1) {
        n = cch - 1;
        status = STATUS_BUFFER_OVERFLOW;
    }
    std::memcpy(dest, text.data(), n);
    dest[n] = 0;
    return status;
}

NTSTATUS safe_print_wide(WCHAR *dest, size_t cch, const std::u16string &text) {
    if (dest == nullptr || cch == 0 || cch > NTSTRSAFE_MAX_CCH) {
        return STATUS_INVALID_PARAMETER;
    }
    size_t n = text.size();
    NTSTATUS status = STATUS_SUCCESS;
    if (n > cch - 1) {
        n = cch - 1;
        status = STATUS_BUFFER_OVERFLOW;
    }
    std::memcpy(dest, text.data(), n * sizeof(WCHAR));
    dest[n] = 0;
    return status;
}

template <typename Char> size_t bounded_length(const Char *text, size_t max, bool *terminated) {
    size_t n = 0;
    while (n < max && text[n] != 0) {
        ++n;
    }
    *terminated = n < max;
    return n;
}

template <typename Char> NTSTATUS safe_copy_n(Char *dest, size_t cch, const Char *src, size_t limit) {
    if (dest == nullptr || cch == 0 || cch > NTSTRSAFE_MAX_CCH) {
        return STATUS_INVALID_PARAMETER;
    }
    if (src == nullptr) {
        dest[0] = 0;
        return STATUS_SUCCESS;
    }
    size_t n = 0;
    while (n < limit && src[n] != 0 && n < cch - 1) {
        ++n;
    }
    std::memmove(dest, src, n * sizeof(Char));
    dest[n] = 0;
    bool truncated = n < limit && src[n] != 0;
    return truncated ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
}

template <typename Char> NTSTATUS safe_cat(Char *dest, size_t cch, const Char *src) {
    if (dest == nullptr || cch == 0 || cch > NTSTRSAFE_MAX_CCH) {
        return STATUS_INVALID_PARAMETER;
    }
    bool terminated;
    size_t used = bounded_length(dest, cch, &terminated);
    if (!terminated) {
        return STATUS_INVALID_PARAMETER;
    }
    return safe_copy_n(dest + used, cch - used, src, static_cast<size_t>(NTSTRSAFE_MAX_CCH));
}

template <typename Char> NTSTATUS safe_length(const Char *text, size_t max, size_t *length) {
    if (text == nullptr || max == 0 || max > NTSTRSAFE_MAX_CCH) {
        if (length != nullptr) {
            *length = 0;
        }
        return STATUS_INVALID_PARAMETER;
    }
    bool terminated;
    size_t n = bounded_length(text, max, &terminated);
    if (length != nullptr) {
        *length = terminated ? n : 0;
    }
    return terminated ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
}

NTSTATUS unicode_assign(PUNICODE_STRING dest, const std::u16string &text) {
    if (dest == nullptr || dest->Buffer == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    size_t room = dest->MaximumLength / sizeof(WCHAR);
    size_t n = text.size();
    NTSTATUS status = STATUS_SUCCESS;
    if (n > room) {
        n = room;
        status = STATUS_BUFFER_OVERFLOW;
    }
    std::memcpy(dest->Buffer, text.data(), n * sizeof(WCHAR));
    dest->Length = static_cast<USHORT>(n * sizeof(WCHAR));
    return status;
}

std::u16string unicode_text(PCUNICODE_STRING s) {
    if (s == nullptr || s->Buffer == nullptr) {
        return std::u16string();
    }
    return std::u16string(reinterpret_cast<const char16_t *>(s->Buffer), s->Length / sizeof(WCHAR));
}

std::u16string wide_text(PCWSTR s) {
    if (s == nullptr) {
        return std::u16string();
    }
    return std::u16string(reinterpret_cast<const char16_t *>(s), wide_length(s));
}

} // namespace

extern "C" {

ULONG __cdecl DbgPrint(PCSTR Format, ...) {
    va_list args;
    va_start(args, Format);
    debug_print_line(format_to_string(Format, args));
    va_end(args);
    return STATUS_SUCCESS;
}

ULONG __cdecl DbgPrintEx(ULONG ComponentId, ULONG Level, PCSTR Format, ...) {
    (void)ComponentId;
    (void)Level;
    va_list args;
    va_start(args, Format);
    debug_print_line(format_to_string(Format, args));
    va_end(args);
    return STATUS_SUCCESS;
}

ULONG NTAPI vDbgPrintEx(ULONG ComponentId, ULONG Level, PCSTR Format, va_list arglist) {
    (void)ComponentId;
    (void)Level;
    debug_print_line(format_to_string(Format, arglist));
    return STATUS_SUCCESS;
}

VOID NTAPI DbgBreakPoint(VOID) {
    violation("breakpoint", nullptr, "DbgBreakPoint", "driver hit a breakpoint");
}

int __cdecl _vsnprintf(char *Buffer, size_t Count, const char *Format, va_list Args) {
    return format_narrow(Buffer, Count, Format, Args);
}

int __cdecl _snprintf(char *Buffer, size_t Count, const char *Format, ...) {
    va_list args;
    va_start(args, Format);
    int n = format_narrow(Buffer, Count, Format, args);
    va_end(args);
    return n;
}

int __cdecl _vsnwprintf(wchar_t *Buffer, size_t Count, const wchar_t *Format, va_list Args) {
    return format_wide(Buffer, Count, Format, Args);
}

int __cdecl _snwprintf(wchar_t *Buffer, size_t Count, const wchar_t *Format, ...) {
    va_list args;
    va_start(args, Format);
    int n = format_wide(Buffer, Count, Format, args);
    va_end(args);
    return n;
}

NTSTATUS NTAPI RtlStringCbCopyA(PSTR pszDest, size_t cbDest, PCSTR pszSrc) {
    return safe_copy_n(pszDest, cbDest, pszSrc, static_cast<size_t>(NTSTRSAFE_MAX_CCH));
}
NTSTATUS NTAPI RtlStringCbCopyW(PWSTR pszDest, size_t cbDest, PCWSTR pszSrc) {
    return safe_copy_n(pszDest, cbDest / sizeof(WCHAR), pszSrc, static_cast<size_t>(NTSTRSAFE_MAX_CCH));
}
NTSTATUS NTAPI RtlStringCchCopyA(PSTR pszDest, size_t cchDest, PCSTR pszSrc) {
    return safe_copy_n(pszDest, cchDest, pszSrc, static_cast<size_t>(NTSTRSAFE_MAX_CCH));
}
NTSTATUS NTAPI RtlStringCchCopyW(PWSTR pszDest, size_t cchDest, PCWSTR pszSrc) {
    return safe_copy_n(pszDest, cchDest, pszSrc, static_cast<size_t>(NTSTRSAFE_MAX_CCH));
}
NTSTATUS NTAPI RtlStringCbCopyNA(PSTR pszDest, size_t cbDest, PCSTR pszSrc, size_t cbToCopy) {
    return safe_copy_n(pszDest, cbDest, pszSrc, cbToCopy);
}
NTSTATUS NTAPI RtlStringCbCopyNW(PWSTR pszDest, size_t cbDest, PCWSTR pszSrc, size_t cbToCopy) {
    return safe_copy_n(pszDest, cbDest / sizeof(WCHAR), pszSrc, cbToCopy / sizeof(WCHAR));
}
NTSTATUS NTAPI RtlStringCchCopyNA(PSTR pszDest, size_t cchDest, PCSTR pszSrc, size_t cchToCopy) {
    return safe_copy_n(pszDest, cchDest, pszSrc, cchToCopy);
}
NTSTATUS NTAPI RtlStringCchCopyNW(PWSTR pszDest, size_t cchDest, PCWSTR pszSrc, size_t cchToCopy) {
    return safe_copy_n(pszDest, cchDest, pszSrc, cchToCopy);
}
NTSTATUS NTAPI RtlStringCbCatA(PSTR pszDest, size_t cbDest, PCSTR pszSrc) {
    return safe_cat(pszDest, cbDest, pszSrc);
}
NTSTATUS NTAPI RtlStringCbCatW(PWSTR pszDest, size_t cbDest, PCWSTR pszSrc) {
    return safe_cat(pszDest, cbDest / sizeof(WCHAR), pszSrc);
}
NTSTATUS NTAPI RtlStringCchCatA(PSTR pszDest, size_t cchDest, PCSTR pszSrc) {
    return safe_cat(pszDest, cchDest, pszSrc);
}
NTSTATUS NTAPI RtlStringCchCatW(PWSTR pszDest, size_t cchDest, PCWSTR pszSrc) {
    return safe_cat(pszDest, cchDest, pszSrc);
}

NTSTATUS NTAPI RtlStringCbVPrintfA(PSTR pszDest, size_t cbDest, PCSTR pszFormat, va_list argList) {
    return safe_print_narrow(pszDest, cbDest, format_to_string(pszFormat, argList));
}
NTSTATUS NTAPI RtlStringCchVPrintfA(PSTR pszDest, size_t cchDest, PCSTR pszFormat, va_list argList) {
    return safe_print_narrow(pszDest, cchDest, format_to_string(pszFormat, argList));
}
NTSTATUS NTAPI RtlStringCbVPrintfW(PWSTR pszDest, size_t cbDest, PCWSTR pszFormat, va_list argList) {
    return safe_print_wide(pszDest, cbDest / sizeof(WCHAR), format_wide_string(pszFormat, argList));
}
NTSTATUS NTAPI RtlStringCchVPrintfW(PWSTR pszDest, size_t cchDest, PCWSTR pszFormat, va_list argList) {
    return safe_print_wide(pszDest, cchDest, format_wide_string(pszFormat, argList));
}
NTSTATUS NTAPI RtlStringCbPrintfA(PSTR pszDest, size_t cbDest, PCSTR pszFormat, ...) {
    va_list args;
    va_start(args, pszFormat);
    NTSTATUS status = RtlStringCbVPrintfA(pszDest, cbDest, pszFormat, args);
    va_end(args);
    return status;
}
NTSTATUS NTAPI RtlStringCchPrintfA(PSTR pszDest, size_t cchDest, PCSTR pszFormat, ...) {
    va_list args;
    va_start(args, pszFormat);
    NTSTATUS status = RtlStringCchVPrintfA(pszDest, cchDest, pszFormat, args);
    va_end(args);
    return status;
}
NTSTATUS NTAPI RtlStringCbPrintfW(PWSTR pszDest, size_t cbDest, PCWSTR pszFormat, ...) {
    va_list args;
    va_start(args, pszFormat);
    NTSTATUS status = RtlStringCbVPrintfW(pszDest, cbDest, pszFormat, args);
    va_end(args);
    return status;
}
NTSTATUS NTAPI RtlStringCchPrintfW(PWSTR pszDest, size_t cchDest, PCWSTR pszFormat, ...) {
    va_list args;
    va_start(args, pszFormat);
    NTSTATUS status = RtlStringCchVPrintfW(pszDest, cchDest, pszFormat, args);
    va_end(args);
    return status;
}

NTSTATUS NTAPI RtlStringCbLengthA(PCSTR psz, size_t cbMax, size_t *pcbLength) {
    return safe_length(psz, cbMax, pcbLength);
}
NTSTATUS NTAPI RtlStringCbLengthW(PCWSTR psz, size_t cbMax, size_t *pcbLength) {
    size_t n = 0;
    NTSTATUS status = safe_length(psz, cbMax / sizeof(WCHAR), &n);
    if (pcbLength != nullptr) {
        *pcbLength = n * sizeof(WCHAR);
    }
    return status;
}
NTSTATUS NTAPI RtlStringCchLengthA(PCSTR psz, size_t cchMax, size_t *pcchLength) {
    return safe_length(psz, cchMax, pcchLength);
}
NTSTATUS NTAPI RtlStringCchLengthW(PCWSTR psz, size_t cchMax, size_t *pcchLength) {
    return safe_length(psz, cchMax, pcchLength);
}

NTSTATUS NTAPI RtlUnicodeStringPrintf(PUNICODE_STRING DestinationString, PCWSTR pszFormat, ...) {
    va_list args;
    va_start(args, pszFormat);
    std::u16string text = format_wide_string(pszFormat, args);
    va_end(args);
    return unicode_assign(DestinationString, text);
}

NTSTATUS NTAPI RtlUnicodeStringCopy(PUNICODE_STRING DestinationString, PCUNICODE_STRING SourceString) {
    return unicode_assign(DestinationString, unicode_text(SourceString));
}

NTSTATUS NTAPI RtlUnicodeStringCopyString(PUNICODE_STRING DestinationString, PCWSTR pszSrc) {
    return unicode_assign(DestinationString, wide_text(pszSrc));
}

NTSTATUS NTAPI RtlUnicodeStringCat(PUNICODE_STRING DestinationString, PCUNICODE_STRING SourceString) {
    return unicode_assign(DestinationString, unicode_text(DestinationString) + unicode_text(SourceString));
}

NTSTATUS NTAPI RtlUnicodeStringCatString(PUNICODE_STRING DestinationString, PCWSTR pszSrc) {
    return unicode_assign(DestinationString, unicode_text(DestinationString) + wide_text(pszSrc));
}

} // extern "C"
