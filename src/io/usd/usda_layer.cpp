// The ASCII layer as a prim spec tree: a recursive-descent reader of the layer grammar (layer and
// prim metadata, prims, variant sets, attributes with default values and time samples) that keeps
// each value as the span of its text, and the decoding of those spans into numbers and tokens.
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>

#include "io/usd/layer.hpp"

namespace corvane::io::usd {

namespace {

using std::string_view;
constexpr std::size_t npos = string_view::npos;

bool is_ident_start(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool is_ident_char(char c) {
    return is_ident_start(c) || (c >= '0' && c <= '9') || c == ':' || c == '.' || c == '-';
}

// Declared ahead because body() splits `reorder nameChildren` lists before the definition below.
std::vector<std::string> text_tokens_of(string_view text);

// Parser moves one cursor, i_, through the text and fills the layer while it reads. The readers
// skip blanks and comments first. On success they leave the cursor after what they read; on
// failure they return fail(), which reports the cursor's line.
class Parser {
public:
    Parser(string_view text, Layer& layer) : s_(text), layer_(layer) {}

    Status<MeshIoError> run() {
        // The header line "#usda 1.0" is a comment to the grammar.
        layer_.root = layer_.new_spec();
        layer_.root->specifier = Specifier::Def;
        space();
        // Layer metadata is only recognized in parentheses before the first prim.
        if (peek('(')) {
            ++i_;
            if (auto st = metadata(nullptr, true); !st) return st;
        }
        return body(*layer_.root, 0, true);
    }

private:
    string_view s_;
    Layer& layer_;
    std::size_t i_ = 0;
    // Counts prim statements across the whole layer, nested prims and prims inside variants
    // included, against kMaxLayerPrims.
    std::uint64_t prims_ = 0;

    MeshIoError fail(string_view what) const {
        const auto line = 1 + std::count(s_.begin(), s_.begin() + static_cast<std::ptrdiff_t>(std::min(i_, s_.size())), '\n');
        return MeshIoError::usd_parse(fmt::format("ASCII layer: {} at line {}", what, line));
    }

    void space() {
        while (i_ < s_.size()) {
            const char c = s_[i_];
            // Semicolons are skipped like blanks, so statements may be separated by them or by
            // nothing.
            if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == ';') {
                ++i_;
            } else if (c == '#') {
                const std::size_t eol = s_.find('\n', i_);
                i_ = eol == npos ? s_.size() : eol + 1;
            } else {
                break;
            }
        }
    }
    bool peek(char c) {
        space();
        return i_ < s_.size() && s_[i_] == c;
    }
    bool eat(char c) {
        if (!peek(c)) return false;
        ++i_;
        return true;
    }
    // Returns an empty view when the cursor is not at a name start, leaving the cursor after the
    // blanks.
    string_view ident() {
        space();
        const std::size_t start = i_;
        if (i_ < s_.size() && is_ident_start(s_[i_])) {
            ++i_;
            while (i_ < s_.size() && is_ident_char(s_[i_])) ++i_;
        }
        return s_.substr(start, i_ - start);
    }
    string_view peek_ident() {
        // The whole cursor, blanks included, is restored, so peeking consumes nothing.
        const std::size_t at = i_;
        const string_view w = ident();
        i_ = at;
        return w;
    }

    // A quoted string (single, double or triple quotes, with backslash escapes), decoded.
    std::optional<std::string> string_literal() {
        space();
        if (i_ >= s_.size() || (s_[i_] != '"' && s_[i_] != '\'')) return std::nullopt;
        const char q = s_[i_];
        const bool triple = s_.substr(i_, 3) == string_view(q == '"' ? "\"\"\"" : "'''");
        std::size_t j = i_ + (triple ? 3 : 1);
        std::string out;
        while (j < s_.size()) {
            const char c = s_[j];
            if (c == '\\' && j + 1 < s_.size()) {
                const char e = s_[j + 1];
                out += e == 'n' ? '\n' : e == 't' ? '\t' : e;
                j += 2;
                continue;
            }
            if (triple ? s_.substr(j, 3) == s_.substr(i_, 3) : c == q) {
                i_ = j + (triple ? 3 : 1);
                return out;
            }
            // A single- or double-quoted string cannot span lines. On any failure the cursor stays
            // at the opening quote.
            if (!triple && c == '\n') return std::nullopt;
            out += c;
            ++j;
        }
        return std::nullopt;
    }

    // Skips one string, asset path or path starting at the cursor; false when none starts there.
    bool skip_atom_quoted() {
        if (i_ >= s_.size()) return false;
        const char c = s_[i_];
        if (c == '"' || c == '\'') return string_literal().has_value();
        if (c == '@') {
            const bool triple = s_.substr(i_, 3) == "@@@";
            const std::size_t end = triple ? s_.find("@@@", i_ + 3) : s_.find('@', i_ + 1);
            if (end == npos) return false;
            i_ = end + (triple ? 3 : 1);
            return true;
        }
        if (c == '<') {
            const std::size_t end = s_.find('>', i_ + 1);
            if (end == npos) return false;
            i_ = end + 1;
            return true;
        }
        return false;
    }

    // Skips a value: a bracketed group ((), [], {}) with everything inside it, or one atom
    // (string, asset path with an optional prim path, path, number or word). Returns its span.
    std::optional<string_view> value() {
        space();
        const std::size_t start = i_;
        if (i_ >= s_.size()) return std::nullopt;
        const char c = s_[i_];
        // Open brackets push their closers on a stack, so the group ends at the closer that
        // empties the stack.
        if (c == '(' || c == '[' || c == '{') {
            std::vector<char> closers;
            while (i_ < s_.size()) {
                const char d = s_[i_];
                if (d == '"' || d == '\'' || d == '@' || d == '<') {
                    if (!skip_atom_quoted()) return std::nullopt;
                    continue;
                }
                if (d == '#') {
                    // A comment inside a group is skipped whole, so brackets or quotes in it do
                    // not count.
                    space();
                    continue;
                }
                if (d == '(' || d == '[' || d == '{') {
                    // The nesting depth is capped at kMaxNesting.
                    if (closers.size() >= static_cast<std::size_t>(kMaxNesting)) return std::nullopt;
                    closers.push_back(d == '(' ? ')' : d == '[' ? ']' : '}');
                } else if (d == ')' || d == ']' || d == '}') {
                    // A closer that does not match the innermost opener, as in "[1, 2)", fails the
                    // value.
                    if (closers.empty() || closers.back() != d) return std::nullopt;
                    closers.pop_back();
                    if (closers.empty()) {
                        ++i_;
                        return s_.substr(start, i_ - start);
                    }
                }
                ++i_;
            }
            return std::nullopt;
        }
        if (c == '"' || c == '\'' || c == '<') {
            if (!skip_atom_quoted()) return std::nullopt;
            return s_.substr(start, i_ - start);
        }
        if (c == '@') {
            if (!skip_atom_quoted()) return std::nullopt;
            // An asset path directly followed by a path, as in @a.usd@</Root>, forms one atom.
            if (i_ < s_.size() && s_[i_] == '<' && !skip_atom_quoted()) return std::nullopt;
            return s_.substr(start, i_ - start);
        }
        while (i_ < s_.size() && (is_ident_char(s_[i_]) || s_[i_] == '+')) ++i_;
        if (i_ == start) return std::nullopt;
        return s_.substr(start, i_ - start);
    }

    // References and payloads: one item or a list; each an asset path with an optional prim
    // path, or a prim path alone, with an optional layer offset in parentheses.
    Status<MeshIoError> arcs(std::vector<Arc>& out) {
        // Without '[' exactly one item, or None, is read.
        const bool list = eat('[');
        for (;;) {
            space();
            // An immediate ']' ends the list, which also accepts "[]" and a trailing comma.
            if (list && eat(']')) return std::monostate{};
            Arc arc;
            if (peek('@')) {
                const std::size_t start = i_;
                if (!skip_atom_quoted()) return unexpected(fail("bad asset path"));
                const string_view quoted = s_.substr(start, i_ - start);
                // The delimiters are stripped: "@./a.usd@" gives "./a.usd", and "@@@b.usd@@@"
                // gives "b.usd".
                const std::size_t q = quoted.substr(0, 3) == "@@@" ? 3 : 1;
                arc.asset = std::string(quoted.substr(q, quoted.size() - 2 * q));
                if (i_ < s_.size() && s_[i_] == '<') {
                    const std::size_t p = i_;
                    if (!skip_atom_quoted()) return unexpected(fail("bad path"));
                    // The angle brackets are stripped: "</Root>" gives "/Root".
                    arc.prim = std::string(s_.substr(p + 1, i_ - p - 2));
                }
            } else if (peek('<')) {
                const std::size_t p = i_;
                if (!skip_atom_quoted()) return unexpected(fail("bad path"));
                arc.prim = std::string(s_.substr(p + 1, i_ - p - 2));
            } else if (!list && peek_ident() == "None") {
                ident();
                return std::monostate{};
            } else {
                return unexpected(fail("expected an asset path or a path"));
            }
            // A layer offset is checked for balance and then dropped.
            if (peek('(') && !value()) return unexpected(fail("bad layer offset"));
            out.push_back(std::move(arc));
            if (!list) return std::monostate{};
            if (!eat(',')) {
                if (!eat(']')) return unexpected(fail("expected , or ]"));
                return std::monostate{};
            }
        }
    }

    // `variants = { string set = "name" ... }`.
    Status<MeshIoError> selections(PrimSpec& prim) {
        // Example: `{ string shape = "box" }` records the pair ("shape", "box"). Later selections
        // are appended after earlier ones, not merged with them.
        if (!eat('{')) return unexpected(fail("expected {"));
        while (!eat('}')) {
            if (i_ >= s_.size()) return unexpected(fail("unclosed variant selection"));
            ident();  // the value type, "string"
            const std::string set(ident());
            if (set.empty() || !eat('=')) return unexpected(fail("bad variant selection"));
            auto name = string_literal();
            if (!name) return unexpected(fail("bad variant selection"));
            prim.variant_selection.emplace_back(set, std::move(*name));
        }
        return std::monostate{};
    }

    // Metadata inside "( ... )" (the "(" already read), for a prim (`prim` set), the layer
    // (`layer` true) or an attribute or anything else (both unset: read and dropped, except the
    // interpolation of `attr`).
    Status<MeshIoError> metadata(PrimSpec* prim, bool layer, AttrSpec* attr = nullptr) {
        // Keys and values are read in pairs until ')'. A key may be preceded by a list-op word,
        // and only the keys tested below have any effect.
        for (;;) {
            if (eat(')')) return std::monostate{};
            space();
            if (i_ >= s_.size()) return unexpected(fail("unclosed metadata"));
            if (s_[i_] == '"' || s_[i_] == '\'') {  // a doc string alone
                if (!string_literal()) return unexpected(fail("bad string"));
                continue;
            }
            string_view key = ident();
            string_view op;
            if (key == "add" || key == "delete" || key == "prepend" || key == "append" || key == "reorder") {
                op = key;
                key = ident();
            }
            if (key.empty()) return unexpected(fail("expected a metadata name"));
            if (!eat('=')) return unexpected(fail("expected ="));
            const bool removal = op == "delete" || op == "reorder";
            // Reference and payload items go to the part of the list op named by the op word. With
            // no op word the items go to the explicit part and the list is marked explicit. The
            // key is "payload" here, not "payloads".
            if (prim != nullptr && (key == "references" || key == "payload")) {
                std::vector<Arc> items;
                if (auto st = arcs(items); !st) return st;
                ArcListOp& list = key == "references" ? prim->references : prim->payloads;
                auto& to = op.empty() ? list.explicit_items
                           : op == "add" ? list.added
                           : op == "prepend" ? list.prepended
                           : op == "append" ? list.appended
                           : op == "delete" ? list.deleted
                                           : list.ordered;
                if (op.empty()) list.is_explicit = true;
                to.insert(to.end(), items.begin(), items.end());
                continue;
            }
            if (prim != nullptr && key == "variants") {
                if (auto st = selections(*prim); !st) return st;
                continue;
            }
            // Every other key's value is read whole, so unknown metadata is skipped without being
            // understood.
            const auto v = value();
            if (!v) return unexpected(fail("bad metadata value"));
            if (prim != nullptr) {
                // Any value other than false or 0 makes the prim active.
                if (key == "active") prim->active = *v != "false" && *v != "0";
                // Only true or 1 make the prim instanceable.
                if (key == "instanceable") prim->instanceable = *v == "true" || *v == "1";
                // Deleted, reordered, empty or None lists of these arcs are not noted.
                if (!removal && (key == "inherits" || key == "specializes") && *v != "[]" && *v != "None")
                    layer_.note_unsupported(std::string(key));
                if (key == "clips" || key == "clipSets") layer_.note_unsupported("value clips");
            }
            if (layer) {
                if (key == "subLayers") {
                    if (auto st = sublayer_list(*v); !st) return st;
                }
                // The first and last characters are cut off: `"World"` gives World. The same cut
                // is applied to interpolation below.
                if (key == "defaultPrim" && v->size() >= 2) layer_.default_prim = std::string(v->substr(1, v->size() - 2));
                if (key == "relocates") layer_.note_unsupported("relocates");
            }
            if (attr != nullptr && key == "interpolation" && v->size() >= 2) {
                attr->interpolation = std::string(v->substr(1, v->size() - 2));
            }
        }
    }

    // Every @...@ or @@@...@@@ in the value is taken in order, and text between them is ignored.
    // Example: `[@a.usda@, @b.usda@]` gives "a.usda" then "b.usda".
    Status<MeshIoError> sublayer_list(string_view list) {
        for (std::size_t at = list.find('@'); at != npos;) {
            const bool triple = list.substr(at, 3) == "@@@";
            const std::size_t q = triple ? 3 : 1;
            const std::size_t end = triple ? list.find("@@@", at + 3) : list.find('@', at + 1);
            if (end == npos) return unexpected(fail("bad sublayer path"));
            layer_.sublayers.emplace_back(list.substr(at + q, end - at - q));
            at = list.find('@', end + q);
        }
        return std::monostate{};
    }

    // `{ time: value, ... }`: the value at the smallest time.
    Status<MeshIoError> time_samples(AttrSpec& attr) {
        // `None` in place of the dictionary leaves the attribute's first sample unset.
        if (!eat('{')) {
            if (peek_ident() == "None") {
                ident();
                return std::monostate{};
            }
            return unexpected(fail("expected {"));
        }
        double best = std::numeric_limits<double>::infinity();
        bool any = false;
        while (!eat('}')) {
            space();
            double t = 0;
            // Times are parsed with std::from_chars, so a leading '+' is rejected.
            const auto [end, ec] = std::from_chars(s_.data() + i_, s_.data() + s_.size(), t);
            if (ec != std::errc() || end == s_.data() + i_) return unexpected(fail("bad time sample"));
            i_ = static_cast<std::size_t>(end - s_.data());
            if (!eat(':')) return unexpected(fail("expected :"));
            const auto v = value();
            if (!v) return unexpected(fail("bad time sample value"));
            // The value at the smallest time wins, and ties keep the first one seen. Example: `{
            // 2: 5, 1: 3 }` keeps "3". A value of None is recorded as blocked.
            if (!any || t < best) {
                best = t;
                any = true;
                attr.first_sample = *v == "None" ? ValueRef{ValueRef::Kind::Blocked, {}, 0}
                                                 : ValueRef{ValueRef::Kind::Text, *v, 0};
            }
            // The comma between samples is optional.
            eat(',');
        }
        return std::monostate{};
    }

    // Returns the prim's attribute with this name, creating it if absent. So "points" and
    // "points.timeSamples" fill the same AttrSpec.
    AttrSpec& attribute(PrimSpec& prim, string_view name) {
        for (AttrSpec& a : prim.attributes) {
            if (a.name == name) return a;
        }
        AttrSpec& a = prim.attributes.emplace_back();
        a.name = std::string(name);
        return a;
    }

    // A property statement; the words before the name (custom, uniform, a list op) are read here.
    Status<MeshIoError> property(PrimSpec& prim) {
        // The words before the name are consumed in a fixed order: list op, custom, then
        // variability. The next word is then the type name, or "rel".
        string_view w = ident();
        bool removal = false;
        if (w == "add" || w == "delete" || w == "prepend" || w == "append") {
            removal = w == "delete";
            w = ident();
        }
        if (w == "custom") w = ident();
        if (w == "uniform" || w == "varying" || w == "config") w = ident();
        const bool rel = w == "rel";
        if (w.empty()) return unexpected(fail("expected a property"));
        // For an array type such as float3[], the "[]" follows the type name.
        if (!rel && eat('[')) {  // an array type
            if (!eat(']')) return unexpected(fail("expected ]"));
        }
        string_view name = ident();
        if (name.empty()) return unexpected(fail("expected a property name"));
        string_view suffix;
        // Example: "points.timeSamples" becomes the name "points" with the suffix ".timeSamples".
        for (string_view known : {".timeSamples", ".connect", ".spline", ".default"}) {
            if (name.size() > known.size() && name.substr(name.size() - known.size()) == known) {
                suffix = known;
                name = name.substr(0, name.size() - known.size());
            }
        }
        // Relationships and deleted properties get no AttrSpec: their values are still read, so
        // parsing stays in step, but nothing is stored.
        AttrSpec* attr = rel || removal ? nullptr : &attribute(prim, name);
        if (eat('=')) {
            if (suffix == ".timeSamples" && attr != nullptr) {
                if (auto st = time_samples(*attr); !st) return st;
            } else {
                const auto v = value();
                if (!v) return unexpected(fail("bad value"));
                // Values with the suffix .connect or .spline are read and dropped.
                if (attr != nullptr && (suffix.empty() || suffix == ".default")) {
                    attr->value = *v == "None" ? ValueRef{ValueRef::Kind::Blocked, {}, 0}
                                               : ValueRef{ValueRef::Kind::Text, *v, 0};
                }
                if (suffix == ".spline") layer_.note_unsupported("splines");
            }
        }
        // Metadata after a property is read with the attribute, if any, so its interpolation can
        // be kept.
        if (eat('(')) {
            if (auto st = metadata(nullptr, false, attr); !st) return st;
        }
        return std::monostate{};
    }

    // Each variant's body becomes its own spec, kept under its set and name rather than among the
    // prim's children.
    Status<MeshIoError> variant_set(PrimSpec& prim, int depth) {
        auto set = string_literal();
        if (!set || !eat('=') || !eat('{')) return unexpected(fail("bad variantSet"));
        auto& variants = prim.variant_sets.emplace_back(std::move(*set), std::vector<std::pair<std::string, PrimSpec*>>{});
        while (!eat('}')) {
            auto name = string_literal();
            if (!name) return unexpected(fail("expected a variant name"));
            PrimSpec* body_spec = layer_.new_spec();
            body_spec->name = *name;
            // Variant metadata is read as prim metadata, so a variant may carry its own
            // references, payloads and selections.
            if (eat('(')) {
                if (auto st = metadata(body_spec, false); !st) return st;
            }
            if (!eat('{')) return unexpected(fail("expected {"));
            if (auto st = body(*body_spec, depth + 1, false); !st) return st;
            variants.second.emplace_back(std::move(*name), body_spec);
        }
        return std::monostate{};
    }

    Status<MeshIoError> prim_statement(PrimSpec& parent, int depth, string_view word) {
        // depth grows by one per prim or variant body, so kMaxNesting bounds how deep these can
        // nest.
        if (depth >= kMaxNesting) return unexpected(fail("prims nested too deeply"));
        if (++prims_ > kMaxLayerPrims) return unexpected(fail("too many prims"));
        PrimSpec* prim = layer_.new_spec();
        prim->specifier = word == "def" ? Specifier::Def : word == "class" ? Specifier::Class : Specifier::Over;
        space();
        // The type name is optional: `def "Name"` is a typeless prim, and the quote ends the type
        // check.
        if (i_ < s_.size() && is_ident_start(s_[i_])) prim->type_name = std::string(ident());
        auto name = string_literal();
        if (!name) return unexpected(fail("expected a prim name"));
        prim->name = std::move(*name);
        if (eat('(')) {
            if (auto st = metadata(prim, false); !st) return st;
        }
        if (!eat('{')) return unexpected(fail("expected {"));
        if (auto st = body(*prim, depth + 1, false); !st) return st;
        // The prim is attached to its parent only after its whole body has parsed.
        parent.children.push_back(prim);
        return std::monostate{};
    }

    // Statements up to the closing "}" (or the end of the text for the layer itself).
    Status<MeshIoError> body(PrimSpec& prim, int depth, bool top) {
        for (;;) {
            space();
            if (i_ >= s_.size()) {
                // Only the layer's top level may end at the end of the text; every prim body needs
                // its '}'.
                if (top) return std::monostate{};
                return unexpected(fail("unclosed prim"));
            }
            if (!top && s_[i_] == '}') {
                ++i_;
                return std::monostate{};
            }
            const string_view word = peek_ident();
            if (word == "def" || word == "over" || word == "class") {
                ident();
                if (auto st = prim_statement(prim, depth, word); !st) return st;
            } else if (top) {
                // At the top level, properties and variant sets are not accepted.
                return unexpected(fail("expected def, over or class"));
            } else if (word == "variantSet") {
                ident();
                if (auto st = variant_set(prim, depth); !st) return st;
            } else if (word == "reorder") {
                ident();
                const string_view what = ident();
                const auto v = eat('=') ? value() : std::nullopt;
                if (!v) return unexpected(fail("bad reorder statement"));
                // Only the child-name order is kept; other reorder statements are read and
                // dropped.
                if (what == "nameChildren") prim.child_order = text_tokens_of(*v);
            } else if (!word.empty()) {
                // Any other name starts a property statement.
                if (auto st = property(prim); !st) return st;
            } else {
                return unexpected(fail("unexpected character"));
            }
        }
    }
};

// Walks the numbers of a value's text in order, ignoring brackets, parentheses and commas.
template <class F>
bool each_number(string_view text, F&& f) {
    // Each number runs to the next comma, closer or blank. Openers are skipped only between
    // numbers, so "(1, 2)" yields "1" and "2".
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == ',' || c == '(' || c == ')' || c == '[' ||
            c == ']') {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < text.size() && text[j] != ',' && text[j] != ')' && text[j] != ']' && text[j] != ' ' &&
               text[j] != '\n' && text[j] != '\t' && text[j] != '\r')
            ++j;
        if (!f(text.substr(i, j - i))) return false;
        i = j;
    }
    return true;
}

// The quotes must match at both ends, and escapes are not decoded.
std::optional<std::string> unquote(string_view v) {
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
        return std::string(v.substr(1, v.size() - 2));
    }
    return std::nullopt;
}

}  // namespace

Status<MeshIoError> parse_usda_layer(std::string_view text, Layer& layer) { return Parser(text, layer).run(); }

Result<Reals, MeshIoError> text_reals(std::string_view text) {
    Reals r;
    // Only the flat list of values is filled here; arity is left at 0.
    r.arity = 0;
    const bool ok = each_number(text, [&](string_view piece) {
        // The '+' is removed because std::from_chars rejects it.
        if (!piece.empty() && piece[0] == '+') piece.remove_prefix(1);
        double v = 0;
        const auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), v);
        if (end != piece.data() + piece.size()) return false;
        if (ec == std::errc::result_out_of_range) {
            // For an out-of-range number, a negative lowercase exponent gives zero and anything
            // else gives infinity. The sign is applied after: "1e-400" gives 0, "-1e400" gives
            // -infinity.
            v = piece.find_first_of("eE") != npos && piece.find("e-") != npos ? 0.0
                                                                              : std::numeric_limits<double>::infinity();
            if (piece[0] == '-') v = -v;
        } else if (ec != std::errc()) {
            return false;
        }
        r.values.push_back(v);
        return true;
    });
    if (!ok) return unexpected(MeshIoError::usd_parse("ASCII layer: malformed number in a value"));
    return r;
}

Result<std::vector<std::int64_t>, MeshIoError> text_ints(std::string_view text) {
    std::vector<std::int64_t> out;
    // Integers are strict: an out-of-range value, a fraction or any other text fails the whole
    // list.
    const bool ok = each_number(text, [&](string_view piece) {
        if (!piece.empty() && piece[0] == '+') piece.remove_prefix(1);
        std::int64_t v = 0;
        const auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), v);
        if (ec != std::errc() || end != piece.data() + piece.size()) return false;
        out.push_back(v);
        return true;
    });
    if (!ok) return unexpected(MeshIoError::usd_parse("ASCII layer: malformed integer in a value"));
    return out;
}

std::optional<std::string> text_token(std::string_view text) { return unquote(text); }

std::vector<std::string> text_tokens(std::string_view text) { return text_tokens_of(text); }

namespace {

std::vector<std::string> text_tokens_of(string_view text) {
    std::vector<std::string> out;
    // Text that is not a list gives at most one token: the value itself, if it is quoted.
    if (text.empty() || text.front() != '[') {
        if (auto one = unquote(text)) out.push_back(std::move(*one));
        return out;
    }
    for (std::size_t i = 1; i < text.size();) {
        const char c = text[i];
        if (c == '"' || c == '\'') {
            // Each quoted run becomes a token, closed by the next matching quote with no escape
            // handling. An unterminated one ends the list. Example: `["a", "b"]` gives a and b.
            const std::size_t end = text.find(c, i + 1);
            if (end == npos) break;
            out.emplace_back(text.substr(i + 1, end - i - 1));
            i = end + 1;
        } else {
            ++i;
        }
    }
    return out;
}

}  // namespace

}  // namespace corvane::io::usd
