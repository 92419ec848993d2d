// Small text helpers shared by several subsystems.
#pragma once
#include <cstddef>

// Removes leading and trailing white space in place; a null text is ignored.
void trim_in_place(char* text);

// A new zero-terminated UTF-16 copy of a UTF-8 text (free it with free()), or null for a null,
// empty or invalid text.
char16_t* utf8_to_wide(const char* text);

// strcmp, as the comparator that orders request headers by name.
int str_compare(const char* a, const char* b);

// The length of the longest prefix of `text` (of `len` bytes) that is at most `max` bytes and
// does not end inside a UTF-8 character. It steps back at most 3 bytes: bytes that
// belong to no character are left for utf8_make_valid_in_place.
size_t utf8_cut_length(const char* text, size_t len, size_t max);

// Replaces, in place, every byte that does not belong to a well-formed UTF-8 sequence by '?',
// so that the text is valid UTF-8 and keeps its length.
void utf8_make_valid_in_place(char* text, size_t len);

// Copies `src` into a fixed-size field of `cap` bytes: cut to cap - 1 bytes and always
// NUL-terminated. A null source gives the empty text.
void text_copy_field(char* dst, size_t cap, const char* src);

// Equality ignoring ASCII case only (never the locale's rules).
bool text_equal_ascii_nocase(const char* a, const char* b);
// Lower-cases A-Z in place.
void text_lower_ascii(char* s);
// The value of one hexadecimal digit (either case), -1 for any other character.
int text_hex_digit(char c);
