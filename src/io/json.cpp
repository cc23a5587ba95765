// The strict JSON reader: one pass over the text with an explicit stack of open containers.
#include "io/json.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <limits>

#include "io/utf8.hpp"

namespace corvane::io::json {

namespace {

// Only the four whitespace characters the JSON grammar allows count here; a form feed or vertical
// tab between tokens is an error.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The value of one hex digit in either case, or -1 so that callers can reject a bad escape with
// one test.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The four hex digits at p as a code unit, or -1.
long hex4(const char* p) {
    // The caller must make sure four characters are readable at p; a non-hex character stops the
    // loop early.
    long v = 0;
    for (int k = 0; k < 4; ++k) {
        const int h = hex_value(p[k]);
        if (h < 0) return -1;
        v = v * 16 + h;
    }
    return v;
}

// Encodes one code point as one to four UTF-8 bytes; for example 0xE9 becomes 0xC3 0xA9. Surrogate
// halves are not expected here because Ref::string combines each pair first.
void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// The value of a number's text (checked by the parser's grammar): too small to represent is
// zero, too large has no finite value (nothing).
std::optional<double> to_double(std::string_view t) {
    double d = 0;
    const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), d);
    // from_chars reports out of range for both overflow and underflow. Only a negative exponent
    // can mean underflow, so "1e-400" gives zero (signed like the text) and "1e400" gives nothing.
    if (ec == std::errc::result_out_of_range) {
        const std::size_t e = t.find_first_of("eE");
        if (e == std::string_view::npos || e + 1 >= t.size() || t[e + 1] != '-') return std::nullopt;
        return t[0] == '-' ? -0.0 : 0.0;
    }
    // The parser has already checked the text, so a partial parse here means the text was not one
    // complete number.
    if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
    return d;
}

// An upper bound of the decimal exponent of a number's text (grammar checked): its integer
// digits plus its exponent (large exponents are capped).
long magnitude_digits(std::string_view t) {
    // For example, "-123.4e5" has 3 integer digits and exponent 5, giving 8; "1e-400" gives -399.
    std::size_t i = t[0] == '-' ? 1 : 0;
    long digits = 0;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i, ++digits;
    const std::size_t e = t.find_first_of("eE", i);
    if (e == std::string_view::npos) return digits;
    std::size_t j = e + 1;
    const bool negative = j < t.size() && t[j] == '-';
    if (j < t.size() && (t[j] == '+' || t[j] == '-')) ++j;
    long exponent = 0;
    // The cap keeps a very long exponent from overflowing the long, and it is still far beyond any
    // double's range.
    for (; j < t.size(); ++j) exponent = std::min(exponent * 10 + (t[j] - '0'), 1000000L);
    return negative ? digits - exponent : digits + exponent;
}

// Values are stored flat in document order. Each container's `end` is the index just past its last
// descendant, and each object member is a key value placed directly before its value. The stack
// holds the indices of the open containers.
class Parser {
public:
    Parser(std::string_view text, std::vector<Value>& values, std::size_t max_depth)
        : s_(text), values_(values), max_depth_(max_depth) {}

    bool run(std::string& error) {
        for (;;) {
            // One value starts here.
            space();
            if (i_ >= s_.size()) return fail(error, "unexpected end of text");
            const char c = s_[i_];
            // The slot is added before its kind is known, so a container's index precedes all of
            // its contents. The 4 GiB limit in Document::parse keeps these indices within 32 bits.
            const auto index = static_cast<std::uint32_t>(values_.size());
            values_.emplace_back();
            if (c == '{' || c == '[') {
                const bool object = c == '{';
                values_[index].kind = object ? Kind::Object : Kind::Array;
                ++i_;
                // The check runs before the push, so at most max_depth containers can be open at
                // once; with max_depth 0 only a scalar document parses.
                if (stack_.size() >= max_depth_) {
                    error = fmt::format("JSON nested deeper than {} levels", max_depth_);
                    return false;
                }
                stack_.push_back(index);
                space();
                if (i_ < s_.size() && s_[i_] == (object ? '}' : ']')) {
                    ++i_;
                    // An empty container has no descendants, so its subtree ends right after
                    // itself.
                    values_[index].end = index + 1;
                    stack_.pop_back();
                } else {
                    if (object && !key(error)) return false;
                    // This goes back to the top to read the first element. An object's first key
                    // has already been consumed, so the next token read is its value.
                    continue;
                }
            } else {
                if (!scalar(values_[index], error)) return false;
                values_[index].end = index + 1;
            }
            // A value is complete: continue its container, or close containers.
            for (;;) {
                if (stack_.empty()) {
                    space();
                    if (i_ != s_.size()) return fail(error, "unexpected text after the document");
                    return true;
                }
                Value& parent = values_[stack_.back()];
                // This runs once per completed element, and keys never reach this loop, so an
                // object's count is its number of members rather than its number of entries.
                ++parent.count;
                const bool object = parent.kind == Kind::Object;
                space();
                if (i_ >= s_.size()) return fail(error, "unexpected end of text");
                if (s_[i_] == ',') {
                    ++i_;
                    if (object && !key(error)) return false;
                    // After the comma (and, for an object, the next key), control leaves this loop
                    // to read the next value.
                    break;
                }
                if (s_[i_] != (object ? '}' : ']')) {
                    return fail(error, object ? "expected , or }" : "expected , or ]");
                }
                ++i_;
                // Everything appended since the container opened belongs to it, so the current
                // size marks the end of its subtree.
                parent.end = static_cast<std::uint32_t>(values_.size());
                stack_.pop_back();
            }
        }
    }

private:
    std::string_view s_;
    std::vector<Value>& values_;
    std::size_t max_depth_;
    std::size_t i_ = 0;
    std::vector<std::uint32_t> stack_;

    bool fail(std::string& error, const char* what) const {
        error = fmt::format("JSON: {} at offset {}", what, i_);
        return false;
    }

    void space() {
        while (i_ < s_.size() && is_space(s_[i_])) ++i_;
    }

    // A member's key and the colon after it.
    bool key(std::string& error) {
        space();
        if (i_ >= s_.size() || s_[i_] != '"') return fail(error, "expected a member name");
        // The key gets its own entry with no children. The reference stays valid because string()
        // appends nothing to values_.
        Value& k = values_.emplace_back();
        k.end = static_cast<std::uint32_t>(values_.size());
        if (!string(k, error)) return false;
        space();
        if (i_ >= s_.size() || s_[i_] != ':') return fail(error, "expected :");
        ++i_;
        return true;
    }

    bool scalar(Value& v, std::string& error) {
        const char c = s_[i_];
        if (c == '"') return string(v, error);
        // Matching is by prefix only. Text such as "truex" is accepted here and then rejected by
        // the caller, which finds no comma or closing bracket after it.
        for (const auto& [word, kind] : {std::pair{std::string_view("true"), Kind::True},
                                         std::pair{std::string_view("false"), Kind::False},
                                         std::pair{std::string_view("null"), Kind::Null}}) {
            if (s_.substr(i_, word.size()) == word) {
                v.kind = kind;
                i_ += word.size();
                return true;
            }
        }
        if (c == '-' || is_digit(c)) return number(v, error);
        return fail(error, "unexpected character");
    }

    // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
    bool number(Value& v, std::string& error) {
        const std::size_t start = i_;
        bool integer = true;
        if (s_[i_] == '-') ++i_;
        if (i_ >= s_.size() || !is_digit(s_[i_])) return fail(error, "malformed number");
        if (s_[i_] == '0') {
            ++i_;
        } else {
            while (i_ < s_.size() && is_digit(s_[i_])) ++i_;
        }
        if (i_ < s_.size() && s_[i_] == '.') {
            integer = false;
            ++i_;
            if (i_ >= s_.size() || !is_digit(s_[i_])) return fail(error, "malformed number");
            while (i_ < s_.size() && is_digit(s_[i_])) ++i_;
        }
        if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
            integer = false;
            ++i_;
            if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
            if (i_ >= s_.size() || !is_digit(s_[i_])) return fail(error, "malformed number");
            while (i_ < s_.size() && is_digit(s_[i_])) ++i_;
        }
        // Only a number whose magnitude may pass the largest double needs converting here.
        if (magnitude_digits(s_.substr(start, i_ - start)) > 300 && !to_double(s_.substr(start, i_ - start))) {
            return fail(error, "number out of range");
        }
        v.kind = Kind::Number;
        v.integer = integer;
        // Numbers keep only their offset and length into the text; they are converted on demand by
        // Ref::number and Ref::integer.
        v.text = static_cast<std::uint32_t>(start);
        v.length = static_cast<std::uint32_t>(i_ - start);
        return true;
    }

    bool string(Value& v, std::string& error) {
        ++i_;  // the opening quote
        const std::size_t start = i_;
        // The flag lets readers return the raw slice directly when no escapes are present.
        bool escaped = false;
        while (i_ < s_.size()) {
            const auto c = static_cast<unsigned char>(s_[i_]);
            if (c == '"') {
                v.kind = Kind::String;
                v.text = static_cast<std::uint32_t>(start);
                v.length = static_cast<std::uint32_t>(i_ - start);
                v.escaped = escaped;
                ++i_;
                return true;
            }
            if (c < 0x20) return fail(error, "control character in a string");
            if (c != '\\') {
                ++i_;
                continue;
            }
            escaped = true;
            // A backslash as the last character leaves the loop and reports the string as
            // unterminated.
            if (i_ + 1 >= s_.size()) break;
            const char e = s_[i_ + 1];
            if (std::string_view("\"\\/bfnrt").find(e) != std::string_view::npos) {
                i_ += 2;
                continue;
            }
            if (e != 'u' || i_ + 6 > s_.size()) return fail(error, "bad escape in a string");
            const long unit = hex4(s_.data() + i_ + 2);
            if (unit < 0) return fail(error, "bad escape in a string");
            i_ += 6;
            if (unit >= 0xDC00 && unit <= 0xDFFF) return fail(error, "unpaired surrogate in a string");
            if (unit >= 0xD800 && unit <= 0xDBFF) {
                const bool escape_follows = i_ + 6 <= s_.size() && s_[i_] == '\\' && s_[i_ + 1] == 'u';
                const long low = escape_follows ? hex4(s_.data() + i_ + 2) : -1;
                if (low < 0xDC00 || low > 0xDFFF) return fail(error, "unpaired surrogate in a string");
                i_ += 6;
            }
        }
        return fail(error, "unterminated string");
    }
};

}  // namespace

std::optional<Document> Document::parse(std::string_view text, std::size_t max_depth, std::string& error) {
    // Offsets, lengths and value indices are stored as 32-bit numbers, so the whole text must fit
    // below that limit.
    if (text.size() >= std::numeric_limits<std::uint32_t>::max()) {
        error = "JSON text larger than 4 GiB";
        return std::nullopt;
    }
    if (!is_valid_utf8(text)) {
        error = "JSON text is not valid UTF-8";
        return std::nullopt;
    }
    Document doc;
    doc.text_ = text;
    doc.values_.reserve(text.size() / 8);
    // The parser writes straight into the document's value array, and on failure the partly filled
    // document is discarded.
    if (!Parser(text, doc.values_, max_depth).run(error)) return std::nullopt;
    return doc;
}

std::size_t Ref::size() const {
    if (!valid()) return 0;
    const Value& v = doc_->value(index_);
    // For an object this is the number of members, not the number of key and value entries.
    return v.kind == Kind::Array || v.kind == Kind::Object ? v.count : 0;
}

Ref Ref::operator[](std::string_view key) const {
    Ref found;
    // Every member is scanned with no early exit, so when keys repeat the last one wins. A missing
    // key leaves a default Ref.
    each_member([&](Ref k, Ref v) {
        if (k.equals(key)) found = v;
    });
    return found;
}

double Ref::number() const {
    if (!is_number()) return 0.0;
    const Value& v = doc_->value(index_);
    // A number too large for a double was already refused by the parser, so the fallback 0.0
    // covers only non-numbers here.
    return to_double(doc_->text().substr(v.text, v.length)).value_or(0.0);
}

std::optional<std::int64_t> Ref::integer() const {
    // Only text without a fraction or exponent is accepted, so "1.0" and "1e2" give nothing even
    // though their values are whole.
    if (!is_number() || !doc_->value(index_).integer) return std::nullopt;
    const Value& v = doc_->value(index_);
    const char* p = doc_->text().data() + v.text;
    std::int64_t out = 0;
    const auto [end, ec] = std::from_chars(p, p + v.length, out);
    // Integers outside the int64 range make from_chars fail, and the result is nothing.
    if (ec != std::errc() || end != p + v.length) return std::nullopt;
    return out;
}

std::string Ref::string() const {
    if (!is_string()) return {};
    const Value& v = doc_->value(index_);
    const std::string_view raw = doc_->text().substr(v.text, v.length);
    if (!v.escaped) return std::string(raw);
    std::string out;
    out.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size();) {
        if (raw[i] != '\\') {
            out += raw[i++];
            continue;
        }
        // The parser ensured that every backslash is followed by a valid escape, so reading one
        // character ahead stays in range.
        const char e = raw[i + 1];
        i += 2;
        switch (e) {
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u': {
                // Checked by the parser: four hex digits, surrogates paired.
                auto cp = static_cast<std::uint32_t>(hex4(raw.data() + i));
                i += 4;
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    // The low surrogate's hex digits start two characters further on, after its
                    // backslash and 'u'.
                    const auto low = static_cast<std::uint32_t>(hex4(raw.data() + i + 2));
                    i += 6;
                    // For example, D83D followed by DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
                    // 0x1F600.
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                }
                append_utf8(out, cp);
                break;
            }
            default: out += e; break;  // " \ /
        }
    }
    return out;
}

bool Ref::equals(std::string_view s) const {
    if (!is_string()) return false;
    const Value& v = doc_->value(index_);
    // Without escapes the raw slice is compared directly, so no string is built; with escapes the
    // decoded string is compared.
    if (!v.escaped) return doc_->text().substr(v.text, v.length) == s;
    return string() == s;
}

}  // namespace corvane::io::json
