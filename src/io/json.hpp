// A small strict JSON reader for the documents the file layer parses itself: the text becomes one
// flat array of values in document order, built without recursion and bounded in nesting depth.
// Strings and numbers stay as spans of the text (20 bytes a value), converted on request.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::io::json {

enum class Kind : std::uint8_t { Null, False, True, Number, String, Array, Object };

// One value. Containers hold their elements right after themselves, each element's subtree
// before the next element; an object's members are a key (a String value) followed by its
// value. `end` is the index one past the value's whole subtree.
struct Value {
    std::uint32_t text = 0;  // String: offset of the characters between the quotes; Number: its text
    std::uint32_t length = 0;
    std::uint32_t end = 0;
    std::uint32_t count = 0;  // Array: elements; Object: members
    Kind kind = Kind::Null;
    bool integer = false;   // Number written without fraction or exponent
    bool escaped = false;   // String holding at least one backslash escape
};

class Document;

// A light handle on one value of a document.
class Ref {
public:
    Ref() = default;
    Ref(const Document* doc, std::uint32_t index) : doc_(doc), index_(index) {}

    bool valid() const { return doc_ != nullptr; }
    Kind kind() const;  // Null for an invalid handle
    bool is_object() const { return valid() && kind() == Kind::Object; }
    bool is_array() const { return valid() && kind() == Kind::Array; }
    bool is_string() const { return valid() && kind() == Kind::String; }
    bool is_number() const { return valid() && kind() == Kind::Number; }
    bool is_bool() const { return valid() && (kind() == Kind::True || kind() == Kind::False); }
    std::size_t size() const;  // elements or members of a container, else 0

    // An object's member by key (the last one of that key); invalid when absent or not an object.
    Ref operator[](std::string_view key) const;
    // Iteration over an array's elements or an object's member values.
    template <class F>
    void each(F&& f) const;
    // An object's members as (key, value).
    template <class F>
    void each_member(F&& f) const;

    double number() const;
    bool boolean() const { return kind() == Kind::True; }
    // A number written as an integer that fits in the type; nothing otherwise.
    std::optional<std::int64_t> integer() const;
    // The string's value with escapes resolved (empty for a non-string).
    std::string string() const;
    // True when this is a string equal to `s`.
    bool equals(std::string_view s) const;

private:
    friend class Document;
    const Document* doc_ = nullptr;
    std::uint32_t index_ = 0;
};

class Document {
public:
    // Parses `text`, which must outlive the document. Nothing when the text is not one JSON value
    // (surrounding white space allowed), nests arrays and objects deeper than max_depth, is larger
    // than 4 GiB or holds invalid UTF-8; `error` then says why.
    static std::optional<Document> parse(std::string_view text, std::size_t max_depth, std::string& error);

    Ref root() const { return Ref(this, 0); }
    const Value& value(std::uint32_t i) const { return values_[i]; }
    std::string_view text() const { return text_; }

private:
    std::string_view text_;
    std::vector<Value> values_;
};

inline Kind Ref::kind() const { return doc_ == nullptr ? Kind::Null : doc_->value(index_).kind; }

template <class F>
void Ref::each(F&& f) const {
    if (!valid()) return;
    const Value& v = doc_->value(index_);
    if (v.kind != Kind::Array && v.kind != Kind::Object) return;
    const bool object = v.kind == Kind::Object;
    for (std::uint32_t i = index_ + 1; i < v.end;) {
        if (object) ++i;  // the key
        f(Ref(doc_, i));
        i = doc_->value(i).end;
    }
}

template <class F>
void Ref::each_member(F&& f) const {
    if (!is_object()) return;
    const Value& v = doc_->value(index_);
    for (std::uint32_t i = index_ + 1; i < v.end;) {
        f(Ref(doc_, i), Ref(doc_, i + 1));
        i = doc_->value(i + 1).end;
    }
}

}  // namespace corvane::io::json
