// USD ASCII layer reading by text search, the fixed-shape writer, and fan triangulation.
#include "io/usd/usda.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "core/cancel.hpp"
#include "io/buffered_writer.hpp"
#include "io/file_bytes.hpp"
#include "io/number_format.hpp"
#include "io/utf8.hpp"

namespace corvane::io {

namespace {

using std::string_view;
constexpr std::size_t npos = string_view::npos;

MeshIoError parse_error(const char* text) { return MeshIoError::usd_parse(text); }

// A signed 64-bit decimal: optional sign, then digits only, without overflow.
std::optional<std::int64_t> parse_i64(string_view s) {
    // Example: for "-9223372036854775808" the magnitude is 2^63, which is exactly the negative
    // limit and so is accepted, while "+9223372036854775808" exceeds 2^63 - 1 and gives nullopt. A
    // sign with no digits after it, or any non-digit, also gives nullopt.
    bool negative = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    if (s.empty()) return std::nullopt;
    std::uint64_t magnitude = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        // This stops before the multiply whenever magnitude * 10 + 9 could pass the u64 maximum.
        // That bound lies far above both signed limits, so the range check after the loop is what
        // settles inputs near the edges.
        if (magnitude > (std::numeric_limits<std::uint64_t>::max() - 9) / 10) return std::nullopt;
        magnitude = magnitude * 10 + static_cast<unsigned>(c - '0');
    }
    // A negative value may reach 2^63 in magnitude, one more than a positive one, because the i64
    // range is asymmetric.
    const std::uint64_t limit = negative ? (std::uint64_t{1} << 63) : (std::uint64_t{1} << 63) - 1;
    if (magnitude > limit) return std::nullopt;
    // For a negative value the subtraction is done in unsigned arithmetic and wraps: "-5" gives
    // 2^64 - 5, which converts to -5, and a magnitude of 2^63 converts to the i64 minimum.
    return negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
}

// Only ASCII A to Z in `s` is folded, so `lower` must already be all lowercase for a match.
bool equals_ignoring_case(string_view s, string_view lower) {
    if (s.size() != lower.size()) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != lower[i]) return false;
    }
    return true;
}

// A decimal f64: optional sign, digits with an optional point and an optional exponent, or
// inf, infinity and nan in any letter case; nothing else.
std::optional<double> parse_f64(string_view s) {
    // The sign is taken off first because std::from_chars rejects a leading '+'. This also lets
    // the special words match with or without a sign.
    bool negative = false;
    string_view body = s;
    if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
        negative = body[0] == '-';
        body.remove_prefix(1);
    }
    if (equals_ignoring_case(body, "inf") || equals_ignoring_case(body, "infinity")) {
        return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    }
    if (equals_ignoring_case(body, "nan")) {
        // A leading '-' gives a NaN with its sign bit set.
        return negative ? -std::numeric_limits<double>::quiet_NaN()
                        : std::numeric_limits<double>::quiet_NaN();
    }
    // Shape check: digits [. digits] [e|E [sign] digits], at least one mantissa digit.
    std::size_t i = 0, mantissa_digits = 0;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++mantissa_digits;
    if (i < body.size() && body[i] == '.') {
        ++i;
        while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++mantissa_digits;
    }
    // ".5" and "5." pass this check, since either side of the point supplies a mantissa digit,
    // while ".", "e5" and "" fail it.
    if (mantissa_digits == 0) return std::nullopt;
    if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
        ++i;
        if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
        std::size_t exponent_digits = 0;
        while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++exponent_digits;
        // An exponent marker needs digits after it, so "1e" and "1e+" are rejected.
        if (exponent_digits == 0) return std::nullopt;
    }
    // Anything left over fails the whole value. In "1.0f" the 'f' is left over, and in "0x10"
    // everything from the 'x' on is left over.
    if (i != body.size()) return std::nullopt;
    double v = 0;
    const auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), v);
    if (ec == std::errc::result_out_of_range) {
        // Beyond the f64 range: strtod rounds to infinity or zero as the value demands.
        const std::string copy(body);
        // The copy gives strtod a terminated string, which a string_view does not guarantee.
        // "1e400" comes back as infinity here, and the sign is applied afterwards.
        v = std::strtod(copy.c_str(), nullptr);
    } else if (ec != std::errc() || end != body.data() + body.size()) {
        return std::nullopt;
    }
    // The sign is reapplied last, so "-0" yields negative zero and "-1e400" yields negative
    // infinity.
    return negative ? -v : v;
}

// The text between "[" and "]" of the array assigned to `name`: the first occurrence of the
// name, then the first "=", "[" and "]" after it.
std::optional<string_view> array_text(string_view body, string_view name) {
    // This is a plain text search. For the body text "int[] faceVertexCounts = [3, 4]" the result
    // is "3, 4". Nested brackets are not tracked: the first ']' ends the text.
    const std::size_t at = body.find(name);
    if (at == npos) return std::nullopt;
    const std::size_t eq = body.find('=', at + name.size());
    if (eq == npos) return std::nullopt;
    const std::size_t open = body.find('[', eq + 1);
    if (open == npos) return std::nullopt;
    const std::size_t close = body.find(']', open + 1);
    if (close == npos) return std::nullopt;
    return body.substr(open + 1, close - open - 1);
}

// The array text is split on commas, each piece is trimmed and parsed as i64, and empty pieces are
// skipped. So "[]" gives an empty vector and "1, 2," gives {1, 2}, while any other malformed piece
// fails the whole array.
std::optional<std::vector<std::int64_t>> int_array(string_view body, string_view name) {
    const auto text = array_text(body, name);
    if (!text) return std::nullopt;
    std::vector<std::int64_t> values;
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = text->find(',', start);
        const string_view piece =
            trim_unicode_space(text->substr(start, comma == npos ? npos : comma - start));
        if (!piece.empty()) {
            const auto v = parse_i64(piece);
            if (!v) return std::nullopt;
            values.push_back(*v);
        }
        if (comma == npos) break;
        start = comma + 1;
    }
    return values;
}

// Every parenthesized tuple in the points array becomes a point, and text between tuples is
// ignored. Example: "(0, 1, 2), (3, 4, 5)" gives two points. A '(' with no ')' after it fails.
std::optional<std::vector<Vec3>> point_array(string_view body) {
    const auto text = array_text(body, "points");
    if (!text) return std::nullopt;
    std::vector<Vec3> points;
    std::size_t pos = 0;
    for (;;) {
        const std::size_t open = text->find('(', pos);
        if (open == npos) break;
        const std::size_t close = text->find(')', open + 1);
        if (close == npos) return std::nullopt;
        const string_view tuple = text->substr(open + 1, close - open - 1);
        double xyz[3];
        std::size_t count = 0, start = 0;
        for (;;) {
            const std::size_t comma = tuple.find(',', start);
            const string_view piece =
                trim_unicode_space(tuple.substr(start, comma == npos ? npos : comma - start));
            // This is reached with a fourth piece pending, so "(1, 2, 3, 4)" fails. An empty
            // piece, as in "(1, , 3)", fails in parse_f64.
            if (count == 3) return std::nullopt;
            const auto v = parse_f64(piece);
            if (!v) return std::nullopt;
            xyz[count++] = *v;
            if (comma == npos) break;
            start = comma + 1;
        }
        // Fewer than three components, such as "(1, 2)", also fail.
        if (count != 3) return std::nullopt;
        points.push_back({xyz[0], xyz[1], xyz[2]});
        pos = close + 1;
    }
    return points;
}

// Where the string, asset path or comment starting at `i` ends (one past it), or `i` itself when
// none starts there. An unterminated one runs to the end of the text.
std::size_t skip_string_or_comment(string_view text, std::size_t i) {
    // Precondition: i < text.size().
    const char c = text[i];
    if (c == '#') {
        const std::size_t eol = text.find('\n', i);
        return eol == npos ? text.size() : eol + 1;
    }
    if (c == '@') {
        // An asset path opened with "@@@" may contain single '@' characters and ends only at the
        // next "@@@".
        if (text.substr(i, 3) == "@@@") {
            const std::size_t end = text.find("@@@", i + 3);
            return end == npos ? text.size() : end + 3;
        }
        const std::size_t end = text.find('@', i + 1);
        return end == npos ? text.size() : end + 1;
    }
    if (c != '"' && c != '\'') return i;
    // Triple quotes use the same character three times; inside them newlines are allowed.
    const bool triple = text.substr(i, 3) == string_view(c == '"' ? "\"\"\"" : "\'\'\'");
    std::size_t j = i + (triple ? 3 : 1);
    while (j < text.size()) {
        if (text[j] == '\\') {
            // A backslash skips the character after it, so an escaped quote does not close the
            // string. If j passes the end, the loop stops and the whole remaining text counts as
            // the string.
            j += 2;
        } else if (triple ? text.substr(j, 3) == text.substr(i, 3) : text[j] == c) {
            return j + (triple ? 3 : 1);
        } else if (!triple && text[j] == '\n') {
            return j;  // a quoted string ends at the line's end
        } else {
            ++j;
        }
    }
    return text.size();
}

// The first occurrence of `word` at or after `from` outside strings and comments.
std::size_t find_outside_strings(string_view text, std::size_t from, string_view word) {
    // At each position any string or comment starting there is jumped over whole; otherwise `word`
    // is compared as a plain prefix at that position.
    for (std::size_t i = from; i < text.size();) {
        const std::size_t next = skip_string_or_comment(text, i);
        if (next != i) {
            i = next;
            continue;
        }
        if (text.compare(i, word.size(), word) == 0) return i;
        ++i;
    }
    return npos;
}

// True when the block assigns the token "leftHanded" to `orientation`.
bool left_handed(string_view body) {
    // Only the first occurrence followed by optional blanks and '=' decides the result;
    // occurrences without '=' are passed over.
    for (std::size_t at = find_outside_strings(body, 0, "orientation"); at != npos;
         at = find_outside_strings(body, at + 1, "orientation")) {
        // 11 is the length of "orientation".
        std::size_t i = at + 11;
        while (i < body.size() && (body[i] == ' ' || body[i] == '\t')) ++i;
        if (i >= body.size() || body[i] != '=') continue;
        ++i;
        while (i < body.size() && (body[i] == ' ' || body[i] == '\t')) ++i;
        // Either quote style matches. Any other value, such as "rightHanded", returns false
        // without looking at later occurrences.
        return body.compare(i, 12, "\"leftHanded\"") == 0 || body.compare(i, 12, "'leftHanded'") == 0;
    }
    return false;
}

// Fans each face around its first index. Stores the first `keep` triangles, counts all of them
// and notes whether any index reaches `vertex_count`.
template <class Int>
Result<FanResult, MeshIoError> fan_pass(std::span<const Int> counts, std::span<const Int> indices,
                                        std::uint64_t vertex_count, std::uint64_t keep) {
    // Example: counts {4, 3} with indices {0,1,2,3,4,5,6} give (0,1,2), (0,2,3), (4,5,6) and total
    // 3. The reserve loop only plans memory; the second loop validates, counts and stores the
    // triangles.
    FanResult r;
    const std::uint64_t total = indices.size();
    // Reserve for the faces before the first bad count (the exact number when all are valid).
    std::uint64_t planned = 0, used = 0;
    for (const Int count : counts) {
        const std::int64_t n = count;
        // `used` never exceeds `total`, so `total - used` cannot wrap. A face that needs more
        // indices than remain ends the planning, and the error for it is raised in the main loop.
        if (n < 3 || static_cast<std::uint64_t>(n) > total - used) break;
        used += static_cast<std::uint64_t>(n);
        planned += static_cast<std::uint64_t>(n) - 2;
        // Once `keep` triangles are planned no more room is needed, which caps the reservation
        // when `keep` is small.
        if (planned >= keep) break;
    }
    r.triangles.reserve(static_cast<std::size_t>(std::min(planned, keep)));
    std::uint64_t k = 0;
    CancelTicker ticker;  // millions of faces: a stopped run leaves within a thousand
    auto vertex = [&](std::uint64_t at, std::uint32_t& out) {
        const std::int64_t v = indices[static_cast<std::size_t>(at)];
        // Negative indices and indices above 2^32 - 1 fail. An index at or past vertex_count is
        // still accepted and only sets `beyond`.
        if (v < 0 || v > std::int64_t{0xFFFFFFFF}) return false;
        out = static_cast<std::uint32_t>(v);
        if (out >= vertex_count) r.beyond = true;
        return true;
    };
    for (const Int count : counts) {
        ticker.tick();
        const std::int64_t n = count;
        // A count below 3, or one larger than the whole index array, is a bad entry. A count that
        // fits the array but runs past the indices that remain is reported as truncated by the
        // next check.
        if (n < 3 || static_cast<std::uint64_t>(n) > total)
            return unexpected(parse_error("bad faceVertexCounts entry"));
        if (k + static_cast<std::uint64_t>(n) > total)
            return unexpected(parse_error("faceVertexIndices truncated"));
        std::uint32_t first = 0, b = 0;
        if (!vertex(k, first) || !vertex(k + 1, b))
            return unexpected(parse_error("vertex index out of range"));
        // Each step emits (first, b, c) and then moves b to c, so a face [a, b, c, d] yields (a,
        // b, c) then (a, c, d): n - 2 triangles per face.
        for (std::uint64_t j = 1; j + 1 < static_cast<std::uint64_t>(n); ++j) {
            std::uint32_t c = 0;
            if (!vertex(k + j + 1, c)) return unexpected(parse_error("vertex index out of range"));
            // Triangles past `keep` still have their indices checked and are counted, but they are
            // not stored.
            if (r.total < keep) r.triangles.push_back({first, b, c});
            ++r.total;
            b = c;
        }
        // Indices left over after the last face are never read.
        k += static_cast<std::uint64_t>(n);
    }
    return r;
}

// Appends "(a, b, c)" or "(a, b)" with six decimals each.
char* write_tuple(char* q, const double* v, int n) {
    *q++ = '(';
    for (int i = 0; i < n; ++i) {
        if (i > 0) {
            *q++ = ',';
            *q++ = ' ';
        }
        q = write_fixed(q, v[i], 6);
    }
    *q++ = ')';
    return q;
}

// Writes `prefix`, then one item per call of `item` (with ", " between items), then "]".
template <class Item>
Status<MeshIoError> write_array(BufferedWriter& w, string_view prefix, std::size_t count,
                                std::size_t item_room, Item item) {
    if (auto s = w.write(prefix); !s) return s;
    for (std::size_t i = 0; i < count; ++i) {
        auto room = w.reserve(item_room + 2);
        if (!room) return unexpected(room.error());
        char* q = *room;
        if (i > 0) {
            *q++ = ',';
            *q++ = ' ';
        }
        q = item(q, i);
        w.commit(static_cast<std::size_t>(q - *room));
    }
    return w.write("]");
}

}  // namespace

Result<std::vector<Triangle>, MeshIoError> fan_triangulate(std::span<const std::int64_t> counts,
                                                           std::span<const std::int64_t> indices) {
    // The u64 maximum as vertex_count and keep stores every triangle and never sets `beyond`,
    // since no stored index can exceed 2^32 - 1.
    auto r = fan_pass(counts, indices, std::numeric_limits<std::uint64_t>::max(),
                      std::numeric_limits<std::uint64_t>::max());
    if (!r) return unexpected(r.error());
    return std::move(r->triangles);
}

Result<std::vector<Triangle>, MeshIoError> fan_triangulate(std::span<const std::int32_t> counts,
                                                           std::span<const std::int32_t> indices) {
    auto r = fan_pass(counts, indices, std::numeric_limits<std::uint64_t>::max(),
                      std::numeric_limits<std::uint64_t>::max());
    if (!r) return unexpected(r.error());
    return std::move(r->triangles);
}

Result<FanResult, MeshIoError> fan_triangulate_checked(std::span<const std::int32_t> counts,
                                                       std::span<const std::int32_t> indices,
                                                       std::uint64_t vertex_count, std::uint64_t keep) {
    return fan_pass(counts, indices, vertex_count, keep);
}

Result<LoadedMesh, MeshIoError> read_usda_bytes(std::span<const unsigned char> bytes) {
    // The bytes are viewed as chars in place, without a copy.
    const string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    // The text is read as UTF-8 lines; a line that is not UTF-8 is a read failure.
    if (!is_valid_utf8(text)) {
        return unexpected(MeshIoError::io_error(std::make_error_code(std::errc::illegal_byte_sequence)));
    }
    // Strings (single, double and triple quoted, asset paths) and comments are skipped while
    // looking for the block, its opening brace (outside the prim's metadata parentheses) and
    // its closing brace, so braces in metadata or doc strings do not count.
    const std::size_t def = find_outside_strings(text, 0, "def Mesh");
    // Only the first "def Mesh" outside strings and comments is read; later Mesh prims are
    // ignored.
    if (def == npos) return unexpected(parse_error("no `def Mesh` found"));
    std::size_t open = npos;
    {
        std::size_t parens = 0;
        // 8 is the length of "def Mesh". Parentheses are counted so that a '{' inside the prim's
        // metadata, for example in a dictionary value, is not taken as the block's opening brace.
        for (std::size_t i = def + 8; i < text.size();) {
            const std::size_t next = skip_string_or_comment(text, i);
            if (next != i) {
                i = next;
                continue;
            }
            const char c = text[i];
            if (c == '(') ++parens;
            // A stray ')' cannot push the count below zero.
            if (c == ')' && parens > 0) --parens;
            if (c == '{' && parens == 0) {
                open = i;
                break;
            }
            ++i;
        }
    }
    if (open == npos) return unexpected(parse_error("malformed Mesh block"));
    // The depth starts at 1 for the opening brace. Nested braces of child prims or dictionaries
    // raise it, so only the matching '}' ends the body.
    std::size_t depth = 1, close = open + 1;
    while (close < text.size()) {
        const std::size_t next = skip_string_or_comment(text, close);
        if (next != close) {
            close = next;
            continue;
        }
        if (text[close] == '{') {
            ++depth;
        } else if (text[close] == '}' && --depth == 0) {
            break;
        }
        ++close;
    }
    // The scan reached the end of the text without the depth returning to zero.
    if (close >= text.size()) return unexpected(parse_error("unclosed Mesh block"));
    const string_view body = text.substr(open + 1, close - open - 1);

    // The arrays are looked up only inside the block body, so arrays belonging to prims after the
    // block are never seen.
    const auto counts = int_array(body, "faceVertexCounts");
    if (!counts) return unexpected(parse_error("faceVertexCounts missing"));
    const auto indices = int_array(body, "faceVertexIndices");
    if (!indices) return unexpected(parse_error("faceVertexIndices missing"));
    auto points = point_array(body);
    if (!points) return unexpected(parse_error("points missing"));
    auto triangles =
        fan_triangulate(std::span<const std::int64_t>(*counts), std::span<const std::int64_t>(*indices));
    if (!triangles) return unexpected(triangles.error());
    // Swapping the second and third corners reverses each triangle's winding: (0, 1, 2) becomes
    // (0, 2, 1).
    if (left_handed(body)) {
        for (Triangle& t : *triangles) std::swap(t[1], t[2]);
    }
    // Both optional members of LoadedMesh stay empty, since only points and faces are read.
    return LoadedMesh{Mesh(std::move(*points), std::move(*triangles)), std::nullopt, std::nullopt};
}

Result<LoadedMesh, MeshIoError> read_usda(const std::filesystem::path& path) {
    auto bytes = read_file_bytes(path);
    if (!bytes) return unexpected(MeshIoError::io_error(bytes.error()));
    // The whole file is read into memory before parsing.
    return read_usda_bytes({reinterpret_cast<const unsigned char*>(bytes->data.get()), bytes->size});
}

std::array<float, 6> usd_extent(std::span<const Vec3> positions) {
    // With no vertices every bound is zero. An axis whose coordinates are all NaN keeps +inf as
    // its minimum and -inf as its maximum.
    if (positions.empty()) return {0, 0, 0, 0, 0, 0};
    constexpr double kInf = std::numeric_limits<double>::infinity();
    double lo[3] = {kInf, kInf, kInf}, hi[3] = {-kInf, -kInf, -kInf};
    for (const Vec3& p : positions) {
        for (int a = 0; a < 3; ++a) {
            const double v = p[static_cast<std::size_t>(a)];
            if (std::isnan(v)) continue;
            lo[a] = std::min(lo[a], v);
            hi[a] = std::max(hi[a], v);
        }
    }
    return {static_cast<float>(lo[0]), static_cast<float>(lo[1]), static_cast<float>(lo[2]),
            static_cast<float>(hi[0]), static_cast<float>(hi[1]), static_cast<float>(hi[2])};
}

Status<MeshIoError> write_usda(const std::filesystem::path& path, const Mesh& mesh,
                               std::optional<std::span<const Vec3>> corner_normals,
                               std::optional<std::span<const CornerUv>> corner_uvs) {
    auto created = BufferedWriter::create(path);
    if (!created) return unexpected(created.error());
    BufferedWriter& w = *created;

    const std::array<float, 6> e = usd_extent(mesh.positions());
    std::string head =
        "#usda 1.0\n(\n    defaultPrim = \"proxy\"\n    metersPerUnit = 1\n"
        "    upAxis = \"Y\"\n"
        ")\n\n"
        "def Mesh \"proxy\"\n{\n"
        "    uniform token subdivisionScheme = \"none\"\n"
        "    uniform token purpose = \"proxy\"\n"
        "    float3[] extent = [";
    {
        // The buffer holds two three-number tuples, the ", " between them and the parentheses;
        // write_tuple writes into it without bounds checks.
        char buf[2 * (3 * kFixedTextMax + 8) + 8];
        const double lo[3] = {e[0], e[1], e[2]}, hi[3] = {e[3], e[4], e[5]};
        char* q = write_tuple(buf, lo, 3);
        *q++ = ',';
        *q++ = ' ';
        q = write_tuple(q, hi, 3);
        head.append(buf, static_cast<std::size_t>(q - buf));
    }
    head += "]\n";
    if (auto s = w.write(head); !s) return s;

    const auto tris = mesh.indices();
    // Every face of the mesh is a triangle, so each count item is the single byte '3'.
    if (auto s = write_array(w, "    int[] faceVertexCounts = [", tris.size(), 1,
                             [](char* q, std::size_t) {
                                 *q++ = '3';
                                 return q;
                             });
        !s) {
        return s;
    }
    if (auto s = w.write("\n"); !s) return s;
    // 3 * 20 + 4 bytes per item: three unsigned decimals of at most 20 digits each, plus the two
    // ", " separators inside the item.
    if (auto s = write_array(w, "    int[] faceVertexIndices = [", tris.size(), 3 * 20 + 4,
                             [&](char* q, std::size_t i) {
                                 q = write_uint(q, tris[i][0]);
                                 *q++ = ',';
                                 *q++ = ' ';
                                 q = write_uint(q, tris[i][1]);
                                 *q++ = ',';
                                 *q++ = ' ';
                                 return write_uint(q, tris[i][2]);
                             });
        !s) {
        return s;
    }
    if (auto s = w.write("\n"); !s) return s;
    const auto vec3_item = [](std::span<const Vec3> v) {
        return [v](char* q, std::size_t i) {
            const double xyz[3] = {v[i].x, v[i].y, v[i].z};
            return write_tuple(q, xyz, 3);
        };
    };
    // Each item holds three numbers plus "(", ")" and two ", " separators, which fit in the 8
    // extra bytes.
    const std::size_t vec3_room = 3 * kFixedTextMax + 8;
    if (auto s = write_array(w, "    point3f[] points = [", mesh.positions().size(), vec3_room,
                             vec3_item(mesh.positions()));
        !s) {
        return s;
    }
    if (auto s = w.write("\n"); !s) return s;
    // This text follows the array's closing ']', so the interpolation becomes metadata of that
    // attribute. Normals and st are written one item per entry of the given span, in its order.
    constexpr string_view kFaceVarying = " (\n        interpolation = \"faceVarying\"\n    )\n";
    if (corner_normals) {
        if (auto s = write_array(w, "    normal3f[] normals = [", corner_normals->size(), vec3_room,
                                 vec3_item(*corner_normals));
            !s) {
            return s;
        }
        if (auto s = w.write(kFaceVarying); !s) return s;
    }
    if (corner_uvs) {
        const std::span<const CornerUv> uvs = *corner_uvs;
        if (auto s = write_array(w, "    texCoord2f[] primvars:st = [", uvs.size(), 2 * kFixedTextMax + 8,
                                 [uvs](char* q, std::size_t i) {
                                     const double uv[2] = {uvs[i][0], uvs[i][1]};
                                     return write_tuple(q, uv, 2);
                                 });
            !s) {
            return s;
        }
        if (auto s = w.write(kFaceVarying); !s) return s;
    }
    if (auto s = w.write("}\n"); !s) return s;
    return w.finish();
}

}  // namespace corvane::io
