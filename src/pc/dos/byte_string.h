/*
 * Holds short text in a fixed array with a one-byte length, so no heap memory is used except by
 * str(). Assignments go through assign and appends through push_back, and these two keep the
 * length within Cap by dropping what is left over without an error.
 */
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace pc {

// A length-prefixed string of at most Cap bytes (code page 437); text that does not fit is cut.
template <std::size_t Cap>
class ByteString {
    static_assert(Cap >= 1 && Cap <= 255, "a length-prefixed string holds at most 255 bytes");

public:
    static constexpr std::size_t capacity = Cap;

    ByteString() = default;
    ByteString(std::string_view text) { assign(text); }
    ByteString(const char* text) { assign(std::string_view(text)); }
    template <std::size_t Other>
    ByteString(const ByteString<Other>& other)
    {
        assign(other.view());
    }

    ByteString& operator=(std::string_view text)
    {
        assign(text);
        return *this;
    }
    ByteString& operator=(const char* text)
    {
        assign(std::string_view(text));
        return *this;
    }
    template <std::size_t Other>
    ByteString& operator=(const ByteString<Other>& other)
    {
        assign(other.view());
        return *this;
    }

    void assign(std::string_view text)
    {
        // Compared at full width before narrowing: 300 bytes into a Cap of 255 give 255, where a
        // bare cast would give 44.
        m_length = static_cast<std::uint8_t>(text.size() < Cap ? text.size() : Cap);
        // The text may be a view of this very string, hence memmove; an empty view may have a null
        // pointer, hence the test.
        if (m_length != 0) std::memmove(m_data.data(), text.data(), m_length);
    }

    // Appends what fits; the rest is cut.
    ByteString& operator+=(std::string_view text)
    {
        for (char c : text) push_back(c);
        return *this;
    }
    ByteString& operator+=(char c)
    {
        push_back(c);
        return *this;
    }

    void push_back(char c)
    {
        if (m_length < Cap) m_data[m_length++] = c;
    }
    void pop_back()
    {
        if (m_length > 0) --m_length;
    }
    // Only the length is reset; the old bytes stay in the array.
    void clear() { m_length = 0; }

    std::size_t size() const { return m_length; }
    bool empty() const { return m_length == 0; }
    bool full() const { return m_length == Cap; }
    // The index is 0-based and unchecked, and writing through it never changes the length.
    char& operator[](std::size_t i) { return m_data[i]; }
    char operator[](std::size_t i) const { return m_data[i]; }
    // The string must not be empty.
    char back() const { return m_data[m_length - 1]; }

    // Points into this object, so it must not outlive it, and a later change shows through it.
    std::string_view view() const { return {m_data.data(), m_length}; }
    operator std::string_view() const { return view(); }
    std::string str() const { return std::string(view()); }

    bool operator==(const ByteString& other) const { return view() == other.view(); }
    bool operator==(std::string_view other) const { return view() == other; }
    bool operator==(const char* other) const { return view() == std::string_view(other); }

private:
    std::array<char, Cap> m_data{};
    std::uint8_t m_length = 0;
};

using Text = ByteString<255>;

} // namespace pc
