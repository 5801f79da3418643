// Counted strings of the run-time library, and the UTF-8/UTF-16 conversions the stand-in uses
// for names.
#include "internal.h"

namespace wk::internal {
namespace {

// Pool tag for the buffers this code allocates on its own account; make_unicode takes its tag from
// the caller instead.
const ULONG kRtlTag = 0x536C7452; // "RtlS"

// Covers ASCII and the Latin-1 letters, whose cases lie 32 apart: 0xE9 becomes 0xC9. 0xF7 is
// excluded because it is the division sign, not a letter. Other characters come back unchanged, so
// comparisons ignoring case tell them apart by case.
WCHAR upcase(WCHAR c) {
    if ((c >= u'a' && c <= u'z') || (c >= 0xE0 && c <= 0xFE && c != 0xF7)) {
        return static_cast<WCHAR>(c - 32);
    }
    return c;
}

} // namespace

// Counts 16-bit units, not characters, and leaves out the terminator. The text must be non-null
// and terminated.
size_t wide_length(PCWSTR text) {
    size_t n = 0;
    while (text[n] != 0) {
        ++n;
    }
    return n;
}

// Works on a counted range, so embedded zeros are converted like other characters. An unpaired
// surrogate does not stop the conversion; it is encoded as an ordinary three-byte value.
std::string utf8(const WCHAR *text, size_t count) {
    std::string out;
    for (size_t i = 0; i < count; ++i) {
        uint32_t c = static_cast<uint16_t>(text[i]);
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < count) {
            uint32_t low = static_cast<uint16_t>(text[i + 1]);
            if (low >= 0xDC00 && low < 0xE000) {
                // Joins the pair into one code point: D83D DE00 gives 0x10000 + 0xF400 + 0x200 =
                // 0x1F600, which is written below as F0 9F 98 80. The extra step of i consumes the
                // low half, which would otherwise be encoded a second time.
                c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
                ++i;
            }
        }
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

std::string utf8(const UNICODE_STRING *string) {
    if (string == nullptr || string->Buffer == nullptr) {
        return std::string();
    }
    // Length is in bytes, hence the division.
    return utf8(string->Buffer, string->Length / sizeof(WCHAR));
}

std::string utf8(PCWSTR string) {
    if (string == nullptr) {
        return std::string();
    }
    return utf8(string, wide_length(string));
}

// Expects valid UTF-8: the lead byte alone decides how many bytes follow, and continuation bytes
// are not checked.
std::u16string utf16(const std::string &text) {
    std::u16string out;
    for (size_t i = 0; i < text.size();) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        uint32_t code;
        size_t extra;
        if (c < 0x80) {
            code = c;
            extra = 0;
        } else if ((c & 0xE0) == 0xC0) {
            code = c & 0x1F;
            extra = 1;
        } else if ((c & 0xF0) == 0xE0) {
            code = c & 0x0F;
            extra = 2;
        } else {
            code = c & 0x07;
            extra = 3;
        }
        ++i;
        // Each following byte adds six bits: E2 82 AC starts at 2, becomes 0x82 and ends as
        // 0x20AC. The second condition keeps a sequence cut off at the end of the text from
        // reading past it.
        for (size_t k = 0; k < extra && i < text.size(); ++k, ++i) {
            code = (code << 6) | (static_cast<unsigned char>(text[i]) & 0x3F);
        }
        // Values above 16 bits need a surrogate pair: 0x1F600 less 0x10000 is 0xF600, which splits
        // into D83D and DE00.
        if (code >= 0x10000) {
            code -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (code >> 10));
            out += static_cast<char16_t>(0xDC00 + (code & 0x3FF));
        } else {
            out += static_cast<char16_t>(code);
        }
    }
    return out;
}

// Lowers ASCII letters only. Bytes of multi-byte UTF-8 sequences are 0x80 or higher and pass
// unchanged, so the result stays well formed; accented letters keep their case, unlike in upcase.
std::string fold(const std::string &text) {
    std::string out = text;
    for (char &c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

// Builds a counted string in a pool buffer that the caller then owns and gives back through
// RtlFreeUnicodeString. For "abc", Length is 6 and MaximumLength 8, the difference being the
// terminator. Both are 16-bit fields, so the text has to be short enough for its byte size to fit
// them. On failure the output is a valid empty string.
bool make_unicode(UNICODE_STRING *out, const std::string &text, ULONG tag) {
    std::u16string wide = utf16(text);
    size_t bytes = wide.size() * sizeof(WCHAR);
    auto *buffer =
        static_cast<PWSTR>(pool_allocate(PagedPool, bytes + sizeof(WCHAR), tag, false, "RtlString"));
    if (buffer == nullptr) {
        out->Length = out->MaximumLength = 0;
        out->Buffer = nullptr;
        return false;
    }
    std::memcpy(buffer, wide.data(), bytes);
    buffer[wide.size()] = 0;
    out->Buffer = buffer;
    out->Length = static_cast<USHORT>(bytes);
    out->MaximumLength = static_cast<USHORT>(bytes + sizeof(WCHAR));
    return true;
}

} // namespace wk::internal

namespace wk {
std::string to_utf8(const UNICODE_STRING &string) {
    return internal::utf8(&string);
}
std::string to_utf8(PCWSTR string) {
    return internal::utf8(string);
}
std::u16string to_utf16(const std::string &text) {
    return internal::utf16(text);
}
} // namespace wk

using namespace wk::internal;

extern "C" {

// Returns how many leading bytes agree, not an ordering as memcmp does. The blocks are equal when
// the result is Length.
SIZE_T NTAPI RtlCompareMemory(const VOID *Source1, const VOID *Source2, SIZE_T Length) {
    const auto *a = static_cast<const unsigned char *>(Source1);
    const auto *b = static_cast<const unsigned char *>(Source2);
    SIZE_T i = 0;
    while (i < Length && a[i] == b[i]) {
        ++i;
    }
    return i;
}

// Copies nothing: the result points at the caller's text, which must outlive it and must not be
// passed to RtlFreeUnicodeString. For "ab", Length is 4 and MaximumLength 6.
VOID NTAPI RtlInitUnicodeString(PUNICODE_STRING DestinationString, PCWSTR SourceString) {
    if (SourceString == nullptr) {
        DestinationString->Length = DestinationString->MaximumLength = 0;
        DestinationString->Buffer = nullptr;
        return;
    }
    size_t bytes = wide_length(SourceString) * sizeof(WCHAR);
    // The largest even size that still leaves room for the terminator in a 16-bit MaximumLength:
    // 0xFFFC + 2 is 0xFFFE. Longer text is clipped without notice.
    if (bytes > 0xFFFC) {
        bytes = 0xFFFC;
    }
    DestinationString->Length = static_cast<USHORT>(bytes);
    DestinationString->MaximumLength = static_cast<USHORT>(bytes + sizeof(WCHAR));
    DestinationString->Buffer = const_cast<PWSTR>(SourceString);
}

// Differs from the plain form in refusing text that is too long instead of clipping it; the
// destination is then left untouched.
NTSTATUS NTAPI RtlInitUnicodeStringEx(PUNICODE_STRING DestinationString, PCWSTR SourceString) {
    if (SourceString != nullptr && wide_length(SourceString) * sizeof(WCHAR) > 0xFFFC) {
        return STATUS_INVALID_PARAMETER;
    }
    RtlInitUnicodeString(DestinationString, SourceString);
    return STATUS_SUCCESS;
}

VOID NTAPI RtlInitAnsiString(PANSI_STRING DestinationString, PCSZ SourceString) {
    if (SourceString == nullptr) {
        DestinationString->Length = DestinationString->MaximumLength = 0;
        DestinationString->Buffer = nullptr;
        return;
    }
    size_t n = std::strlen(SourceString);
    // Characters are one byte here, so the limit can be one higher than half-open wide text
    // allows: 0xFFFE plus the terminator is 0xFFFF.
    if (n > 0xFFFE) {
        n = 0xFFFE;
    }
    DestinationString->Length = static_cast<USHORT>(n);
    DestinationString->MaximumLength = static_cast<USHORT>(n + 1);
    DestinationString->Buffer = const_cast<PCHAR>(SourceString);
}

VOID NTAPI RtlInitString(PSTRING DestinationString, PCSZ SourceString) {
    RtlInitAnsiString(DestinationString, SourceString);
}

// Copies into the buffer the destination already has, cutting the text to fit without reporting
// it. A caller that must know compares the lengths afterwards. An absent source empties the
// destination but keeps its buffer and capacity.
VOID NTAPI RtlCopyUnicodeString(PUNICODE_STRING DestinationString, PCUNICODE_STRING SourceString) {
    if (SourceString == nullptr || SourceString->Buffer == nullptr) {
        DestinationString->Length = 0;
        return;
    }
    USHORT n = SourceString->Length;
    if (n > DestinationString->MaximumLength) {
        // Clearing the low bit avoids copying half a character: a capacity of 5 bytes takes 4.
        n = DestinationString->MaximumLength & ~1;
    }
    std::memmove(DestinationString->Buffer, SourceString->Buffer, n);
    DestinationString->Length = n;
    // The terminator is a courtesy, written only if it fits. With capacity 8, six bytes of text
    // get one and eight bytes do not, so readers have to rely on Length.
    if (n + sizeof(WCHAR) <= DestinationString->MaximumLength) {
        DestinationString->Buffer[n / sizeof(WCHAR)] = 0;
    }
}

NTSTATUS NTAPI RtlAppendUnicodeStringToString(PUNICODE_STRING Destination, PCUNICODE_STRING Source) {
    if (Source == nullptr || Source->Length == 0) {
        return STATUS_SUCCESS;
    }
    // All or nothing: if the whole source does not fit, the destination stays as it was. The sum
    // is formed in a wider type, so two 16-bit lengths cannot wrap to a small number. Room for a
    // terminator is not required.
    if (static_cast<ULONG>(Destination->Length) + Source->Length > Destination->MaximumLength) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    std::memmove(reinterpret_cast<PUCHAR>(Destination->Buffer) + Destination->Length, Source->Buffer,
                 Source->Length);
    Destination->Length = static_cast<USHORT>(Destination->Length + Source->Length);
    if (Destination->Length + sizeof(WCHAR) <= Destination->MaximumLength) {
        Destination->Buffer[Destination->Length / sizeof(WCHAR)] = 0;
    }
    return STATUS_SUCCESS;
}

// A null source counts as nothing to append. Other text is wrapped without copying, so the
// clipping in RtlInitUnicodeString applies to it.
NTSTATUS NTAPI RtlAppendUnicodeToString(PUNICODE_STRING Destination, PCWSTR Source) {
    if (Source == nullptr) {
        return STATUS_SUCCESS;
    }
    UNICODE_STRING source;
    RtlInitUnicodeString(&source, Source);
    return RtlAppendUnicodeStringToString(Destination, &source);
}

// Orders by numeric character value, with no regard to locale. Ignoring case, "a" against "B"
// gives 0x41 - 0x42 = -1; with case it gives 0x61 - 0x42 = 31.
LONG NTAPI RtlCompareUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2,
                                   BOOLEAN CaseInSensitive) {
    size_t n1 = String1->Length / sizeof(WCHAR);
    size_t n2 = String2->Length / sizeof(WCHAR);
    size_t n = n1 < n2 ? n1 : n2;
    for (size_t i = 0; i < n; ++i) {
        WCHAR a = String1->Buffer[i];
        WCHAR b = String2->Buffer[i];
        if (CaseInSensitive) {
            a = upcase(a);
            b = upcase(b);
        }
        if (a != b) {
            return static_cast<LONG>(static_cast<uint16_t>(a)) - static_cast<LONG>(static_cast<uint16_t>(b));
        }
    }
    // When the common part agrees the shorter string comes first: "ab" against "abc" gives 2 - 3 =
    // -1.
    return static_cast<LONG>(n1) - static_cast<LONG>(n2);
}

BOOLEAN NTAPI RtlEqualUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2,
                                    BOOLEAN CaseInSensitive) {
    // Case mapping replaces one character by one, so strings of different length cannot be equal
    // and need no scan.
    if (String1->Length != String2->Length) {
        return FALSE;
    }
    return RtlCompareUnicodeString(String1, String2, CaseInSensitive) == 0 ? TRUE : FALSE;
}

// Tests whether String1 is the beginning of String2, so the order of arguments matters. An empty
// String1 matches whatever String2 holds.
BOOLEAN NTAPI RtlPrefixUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2,
                                     BOOLEAN CaseInSensitive) {
    if (String1->Length > String2->Length) {
        return FALSE;
    }
    // A copy of the descriptor only: it shares the characters, and shortening its Length leaves
    // the caller's String2 unchanged.
    UNICODE_STRING head = *String2;
    head.Length = String1->Length;
    return RtlCompareUnicodeString(String1, &head, CaseInSensitive) == 0 ? TRUE : FALSE;
}

WCHAR NTAPI RtlUpcaseUnicodeChar(WCHAR SourceCharacter) {
    return upcase(SourceCharacter);
}

// With allocation the caller owns the new buffer and frees it through RtlFreeUnicodeString.
// Without it, the destination may use the same buffer as the source, since each character is read
// before its own place is written. No terminator is written in either case, so the result must be
// read by Length.
NTSTATUS NTAPI RtlUpcaseUnicodeString(PUNICODE_STRING DestinationString, PCUNICODE_STRING SourceString,
                                      BOOLEAN AllocateDestinationString) {
    if (AllocateDestinationString) {
        auto *buffer = static_cast<PWSTR>(pool_allocate(PagedPool, SourceString->Length + sizeof(WCHAR),
                                                        kRtlTag, false, "RtlUpcaseUnicodeString"));
        if (buffer == nullptr) {
            return STATUS_NO_MEMORY;
        }
        DestinationString->Buffer = buffer;
        DestinationString->MaximumLength = static_cast<USHORT>(SourceString->Length + sizeof(WCHAR));
    } else if (SourceString->Length > DestinationString->MaximumLength) {
        return STATUS_BUFFER_OVERFLOW;
    }
    size_t n = SourceString->Length / sizeof(WCHAR);
    for (size_t i = 0; i < n; ++i) {
        DestinationString->Buffer[i] = upcase(SourceString->Buffer[i]);
    }
    DestinationString->Length = SourceString->Length;
    return STATUS_SUCCESS;
}

// The copy belongs to the caller and is released with RtlFreeUnicodeString. StringOut is filled in
// only after the allocation has succeeded, so it is unchanged when memory runs out.
NTSTATUS NTAPI RtlDuplicateUnicodeString(ULONG Flags, PCUNICODE_STRING StringIn, PUNICODE_STRING StringOut) {
    if (StringIn == nullptr || StringOut == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    bool terminate = (Flags & RTL_DUPLICATE_UNICODE_STRING_NULL_TERMINATE) != 0;
    // By default an empty input yields an empty string without a buffer; the flag asks for a real
    // allocation even then.
    if (StringIn->Length == 0 && !(Flags & RTL_DUPLICATE_UNICODE_STRING_ALLOCATE_NULL_STRING)) {
        StringOut->Length = StringOut->MaximumLength = 0;
        StringOut->Buffer = nullptr;
        return STATUS_SUCCESS;
    }
    size_t bytes = StringIn->Length + (terminate ? sizeof(WCHAR) : 0);
    auto *buffer = static_cast<PWSTR>(
        pool_allocate(PagedPool, bytes ? bytes : sizeof(WCHAR), kRtlTag, false, "RtlDuplicateUnicodeString"));
    if (buffer == nullptr) {
        return STATUS_NO_MEMORY;
    }
    std::memcpy(buffer, StringIn->Buffer, StringIn->Length);
    if (terminate) {
        buffer[StringIn->Length / sizeof(WCHAR)] = 0;
    }
    StringOut->Buffer = buffer;
    StringOut->Length = StringIn->Length;
    StringOut->MaximumLength = static_cast<USHORT>(bytes);
    return STATUS_SUCCESS;
}

// Only for strings whose buffer came from the pool. Clearing the fields afterwards makes a second
// call on the same descriptor do nothing.
VOID NTAPI RtlFreeUnicodeString(PUNICODE_STRING UnicodeString) {
    if (UnicodeString->Buffer != nullptr) {
        pool_free(UnicodeString->Buffer, 0, false, "RtlFreeUnicodeString");
    }
    UnicodeString->Buffer = nullptr;
    UnicodeString->Length = UnicodeString->MaximumLength = 0;
}

VOID NTAPI RtlFreeAnsiString(PANSI_STRING AnsiString) {
    if (AnsiString->Buffer != nullptr) {
        pool_free(AnsiString->Buffer, 0, false, "RtlFreeAnsiString");
    }
    AnsiString->Buffer = nullptr;
    AnsiString->Length = AnsiString->MaximumLength = 0;
}

// Unlike the conversion in the other direction, a destination that is too small still receives as
// much as fits, together with the error status.
NTSTATUS NTAPI RtlUnicodeStringToAnsiString(PANSI_STRING DestinationString, PCUNICODE_STRING SourceString,
                                            BOOLEAN AllocateDestinationString) {
    size_t n = SourceString->Length / sizeof(WCHAR);
    if (AllocateDestinationString) {
        auto *buffer = static_cast<PCHAR>(
            pool_allocate(PagedPool, n + 1, kRtlTag, false, "RtlUnicodeStringToAnsiString"));
        if (buffer == nullptr) {
            return STATUS_NO_MEMORY;
        }
        DestinationString->Buffer = buffer;
        DestinationString->MaximumLength = static_cast<USHORT>(n + 1);
    }
    NTSTATUS status = STATUS_SUCCESS;
    size_t room = DestinationString->MaximumLength;
    // The terminator is counted as required. Five characters into a capacity of 4 leave three
    // characters and the terminator; a capacity of 0 means that nothing is written to the buffer.
    if (n + 1 > room) {
        status = STATUS_BUFFER_OVERFLOW;
        n = room > 0 ? room - 1 : 0;
    }
    for (size_t i = 0; i < n; ++i) {
        uint16_t c = static_cast<uint16_t>(SourceString->Buffer[i]);
        // Characters outside ASCII become a question mark, one for each 16-bit unit, so a
        // surrogate pair yields two.
        DestinationString->Buffer[i] = c < 0x80 ? static_cast<char>(c) : '?';
    }
    if (room > 0) {
        DestinationString->Buffer[n] = 0;
    }
    DestinationString->Length = static_cast<USHORT>(n);
    return status;
}

NTSTATUS NTAPI RtlAnsiStringToUnicodeString(PUNICODE_STRING DestinationString, PCANSI_STRING SourceString,
                                            BOOLEAN AllocateDestinationString) {
    size_t n = SourceString->Length;
    if (AllocateDestinationString) {
        auto *buffer = static_cast<PWSTR>(pool_allocate(PagedPool, (n + 1) * sizeof(WCHAR), kRtlTag, false,
                                                        "RtlAnsiStringToUnicodeString"));
        if (buffer == nullptr) {
            return STATUS_NO_MEMORY;
        }
        DestinationString->Buffer = buffer;
        DestinationString->MaximumLength = static_cast<USHORT>((n + 1) * sizeof(WCHAR));
    } else if (n * sizeof(WCHAR) > DestinationString->MaximumLength) {
        return STATUS_BUFFER_OVERFLOW;
    }
    for (size_t i = 0; i < n; ++i) {
        DestinationString->Buffer[i] =
            static_cast<WCHAR>(static_cast<unsigned char>(SourceString->Buffer[i]));
    }
    DestinationString->Length = static_cast<USHORT>(n * sizeof(WCHAR));
    if (DestinationString->Length + sizeof(WCHAR) <= DestinationString->MaximumLength) {
        DestinationString->Buffer[n] = 0;
    }
    return STATUS_SUCCESS;
}

// Base 0 means decimal. The text goes into the buffer the caller supplies, and when it does not
// fit the string is left unchanged.
NTSTATUS NTAPI RtlIntegerToUnicodeString(ULONG Value, ULONG Base, PUNICODE_STRING String) {
    if (Base == 0) {
        Base = 10;
    }
    if (Base != 2 && Base != 8 && Base != 10 && Base != 16) {
        return STATUS_INVALID_PARAMETER;
    }
    // Base 2 needs the most room, 32 digits for a 32-bit value.
    char digits[40];
    int n = 0;
    // Digits come out lowest first: 26 in base 16 gives A, then 1, and the copy below reverses
    // them to "1A". Testing at the end of the loop lets 0 produce one digit.
    do {
        ULONG d = Value % Base;
        digits[n++] = static_cast<char>(d < 10 ? '0' + d : 'A' + d - 10);
        Value /= Base;
    } while (Value != 0);
    if (static_cast<size_t>(n) * sizeof(WCHAR) > String->MaximumLength) {
        return STATUS_BUFFER_OVERFLOW;
    }
    for (int i = 0; i < n; ++i) {
        String->Buffer[i] = static_cast<WCHAR>(digits[n - 1 - i]);
    }
    String->Length = static_cast<USHORT>(n * sizeof(WCHAR));
    if (String->Length + sizeof(WCHAR) <= String->MaximumLength) {
        String->Buffer[n] = 0;
    }
    return STATUS_SUCCESS;
}

// Shared by the wide and narrow entry points. Reads optional blanks, a sign, a prefix and then
// digits up to the first character that is not one. Trailing text is ignored, and text without
// digits gives 0 with success, so success does not prove that a number was present. Overflow is
// not reported.
static NTSTATUS parse_integer(const std::string &text, ULONG Base, PULONG Value) {
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) {
        ++i;
    }
    bool negative = false;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) {
        negative = text[i] == '-';
        ++i;
    }
    // Prefixes are recognised only when the caller leaves the base open: "0x1F" then gives 1 * 16
    // + 15 = 31. With an explicit base of 16 the same text stops at the x and gives 0. The sign
    // has already been consumed, so it stands before the prefix.
    if (Base == 0) {
        Base = 10;
        if (i + 1 < text.size() && text[i] == '0') {
            char p = text[i + 1];
            if (p == 'x' || p == 'X') {
                Base = 16;
                i += 2;
            } else if (p == 'o' || p == 'O') {
                Base = 8;
                i += 2;
            } else if (p == 'b' || p == 'B') {
                Base = 2;
                i += 2;
            }
        }
    } else if (Base != 2 && Base != 8 && Base != 10 && Base != 16) {
        // Returns before Value is written, so the caller's variable keeps its old content.
        return STATUS_INVALID_PARAMETER;
    }
    ULONG result = 0;
    for (; i < text.size(); ++i) {
        char c = text[i];
        ULONG d;
        if (c >= '0' && c <= '9') {
            d = static_cast<ULONG>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            d = static_cast<ULONG>(c - 'a' + 10);
        } else if (c >= 'A' && c <= 'F') {
            d = static_cast<ULONG>(c - 'A' + 10);
        } else {
            break;
        }
        // Hex letters are decoded whatever the base, so this test ends the number at a digit too
        // large for it: "19" in base 8 gives 1.
        if (d >= Base) {
            break;
        }
        result = result * Base + d;
    }
    *Value = negative ? static_cast<ULONG>(-static_cast<LONG>(result)) : result;
    return STATUS_SUCCESS;
}

NTSTATUS NTAPI RtlUnicodeStringToInteger(PCUNICODE_STRING String, ULONG Base, PULONG Value) {
    // Converting to UTF-8 first lets one parser serve both forms. A non-ASCII character turns into
    // bytes of 0x80 and above, which end the number.
    return parse_integer(utf8(String), Base, Value);
}

NTSTATUS NTAPI RtlCharToInteger(PCSZ String, ULONG Base, PULONG Value) {
    // A null pointer is read as empty text, giving 0 with success when the base is valid.
    return parse_integer(String != nullptr ? String : "", Base, Value);
}

// The first three fields are printed as numbers and the last eight as single bytes, in memory
// order. The text has 38 characters with braces and dashes, so Length is 76. The buffer is newly
// allocated, and the caller frees it through RtlFreeUnicodeString.
NTSTATUS NTAPI RtlStringFromGUID(const GUID *Guid, PUNICODE_STRING GuidString) {
    std::string text =
        strprintf("{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", Guid->Data1, Guid->Data2, Guid->Data3,
                  Guid->Data4[0], Guid->Data4[1], Guid->Data4[2], Guid->Data4[3], Guid->Data4[4],
                  Guid->Data4[5], Guid->Data4[6], Guid->Data4[7]);
    return make_unicode(GuidString, text, kRtlTag) ? STATUS_SUCCESS : STATUS_NO_MEMORY;
}

// Reports the same fixed version whatever system the program runs on, so drivers that branch on it
// behave repeatably. The size field of the structure is not examined.
NTSTATUS NTAPI RtlGetVersion(PRTL_OSVERSIONINFOW lpVersionInformation) {
    lpVersionInformation->dwMajorVersion = 5;
    lpVersionInformation->dwMinorVersion = 2;
    lpVersionInformation->dwBuildNumber = 3790;
    lpVersionInformation->dwPlatformId = 2;
    lpVersionInformation->szCSDVersion[0] = 0;
    return STATUS_SUCCESS;
}

// Both untyped pointers are read as terminated narrow strings. The failure goes through the same
// reporting call as the other rule checks.
VOID NTAPI RtlAssert(PVOID VoidFailedAssertion, PVOID VoidFileName, ULONG LineNumber, PSTR MutableMessage) {
    (void)MutableMessage;
    violation("assertion-failed", nullptr, "RtlAssert", "ASSERT(%s) failed at %s:%lu",
              static_cast<const char *>(VoidFailedAssertion), static_cast<const char *>(VoidFileName),
              static_cast<unsigned long>(LineNumber));
}

} // extern "C"
