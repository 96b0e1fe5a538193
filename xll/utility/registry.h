// Registry keys and a setting kept in the registry.
//
// Reg::Key owns an open key; Reg::CreateKey opens or creates one (volatile
// when it is new); Reg::Setting is a value of such a key held in memory and
// written back on every change. The registry is read once, when the setting
// is made: the value in memory is the authority while it lives.
#pragma once

#include "platform/win32.h"
#include "xll/ensure.h"

#include <exception>
#include <string>
#include <utility>

namespace Reg {

// Registry type, data address and size of each value type.
template <class T>
struct traits;

template <>
struct traits<DWORD> {
    static constexpr DWORD type = REG_DWORD;
    static constexpr DWORD size = sizeof(DWORD);
    static BYTE* data(DWORD& t) noexcept { return reinterpret_cast<BYTE*>(&t); }
    static const BYTE* data(const DWORD& t) noexcept { return reinterpret_cast<const BYTE*>(&t); }
};

template <class C>
class Key;

template <>
class Key<char> {
public:
    Key() noexcept = default;
    explicit Key(HKEY h) noexcept : h_(h) {}
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
    Key(Key&& k) noexcept : h_(std::exchange(k.h_, nullptr)) {}
    Key& operator=(Key&& k) noexcept
    {
        if (this != &k) {
            close();
            h_ = std::exchange(k.h_, nullptr);
        }
        return *this;
    }
    ~Key() { close(); }

    HKEY handle() const noexcept { return h_; }

    // Throws when the value is missing, of another type or not exactly the
    // size of T: Windows stores a REG_DWORD of any length, and a shorter one
    // is no value of T.
    template <class T>
    T QueryValue(const char* name) const
    {
        T t{};
        DWORD type = REG_NONE;
        DWORD size = traits<T>::size;
        XLL_ENSURE_TEXT("Reg::Key<char>::QueryValue",
                        ERROR_SUCCESS == RegQueryValueExA(h_, name, nullptr, &type, traits<T>::data(t), &size),
                        "ERROR_SUCCESS == RegQueryValueEx(h_, name, 0, &type, traits<T>::data(t), &size)");
        XLL_ENSURE("Reg::Key<char>::QueryValue", traits<T>::type == type);
        XLL_ENSURE("Reg::Key<char>::QueryValue", traits<T>::size == size);
        return t;
    }

    // Callers do not act on a failed write, but the code is there for tests.
    template <class T>
    LONG SetValue(const char* name, const T& t) const noexcept
    {
        if (!h_)
            return ERROR_INVALID_HANDLE;
        return RegSetValueExA(h_, name, 0, traits<T>::type, traits<T>::data(t), traits<T>::size);
    }

protected:
    HKEY h_ = nullptr;

private:
    void close() noexcept
    {
        if (h_)
            RegCloseKey(h_); // nothing to do about a failed close
        h_ = nullptr;
    }
};

template <class C>
class CreateKey;

template <>
class CreateKey<char> : public Key<char> {
public:
    // The option applies only to keys this call creates: an existing key
    // keeps its kind.
    CreateKey(HKEY h, const char* k, REGSAM r)
    {
        HKEY opened = nullptr;
        XLL_ENSURE_TEXT(
            "Reg::CreateKey<char>::CreateKey",
            ERROR_SUCCESS == RegCreateKeyExA(h, k, 0, nullptr, REG_OPTION_VOLATILE, r, nullptr, &opened, nullptr),
            "ERROR_SUCCESS == RegCreateKeyEx(h, k, 0, NULL, REG_OPTION_VOLATILE, r, NULL, &h_, 0)");
        h_ = opened;
    }

protected:
    CreateKey() noexcept = default;
};

template <class C, class T>
class Setting;

template <class T>
class Setting<char, T> : public CreateKey<char> {
public:
    // Throws only when the key cannot be opened; a value that cannot be
    // read is replaced by the default at once.
    Setting(HKEY h, const char* k, const char* name, T value)
        : CreateKey<char>(h, k, KEY_ALL_ACCESS), name_(name), value_(value)
    {
        try {
            value_ = QueryValue<T>(name_.c_str());
        }
        catch (const std::exception&) {
            value_ = value;
            status_ = SetValue(name_.c_str(), value_);
        }
    }

    // A setting without a key, for when the key cannot be opened: it works
    // in memory and stores nothing.
    explicit Setting(T value) noexcept : value_(value), status_(ERROR_INVALID_HANDLE) {}

    operator T() const noexcept { return value_; }
    const std::string& name() const noexcept { return name_; }

    // ERROR_SUCCESS while the stored value is the one in memory; else what
    // the last write answered. Every write stores the whole value, so the
    // last one decides.
    LONG status() const noexcept { return status_; }

    Setting& operator&=(T t) noexcept
    {
        value_ &= t;
        status_ = SetValue(name_.c_str(), value_);
        return *this;
    }
    Setting& operator|=(T t) noexcept
    {
        value_ |= t;
        status_ = SetValue(name_.c_str(), value_);
        return *this;
    }

private:
    std::string name_;
    T value_;
    LONG status_ = ERROR_SUCCESS;
};

} // namespace Reg
