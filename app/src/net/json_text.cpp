/*
 * Serializes a JSON value to compact text by walking it recursively. Objects and arrays are
 * rebuilt here and floating-point numbers go through write_float. Every other value, and every
 * object key, is written by dump() with the caller's handler for bad UTF-8. write_float lays out
 * the shortest round-trip digits from to_chars in the same forms dump() uses. compact_text fixes
 * the handler to replace, and compact_text_or_empty turns any exception into "[]".
 */
#include "net/json_text.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace net {

namespace {

// Lays out the shortest digits the way json::dump() does: plain decimals for exponents from
// -4 to 15, otherwise d.ddde+XX with at least two exponent digits.
void write_float(std::string& out, double d) {
    if (!std::isfinite(d)) {
        out += "null";
        return;
    }
    if (d == 0.0) {
        out += std::signbit(d) ? "-0.0" : "0.0";
        return;
    }
    char buf[64];
    // Scientific format with no precision gives the shortest digits that read back as d, such as
    // "1.2345e+03" for 1234.5.
    auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
    if (sci.front() == '-') {
        out += '-';
        sci.remove_prefix(1);
    }
    const auto e = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e))
        if (c != '.') digits += c;
    const int exp10 = std::atoi(std::string(sci.substr(e + 1)).c_str());
    const int k = static_cast<int>(digits.size());
    const int n = exp10 + 1;  // position of the decimal point after the first n digits
    // Example: 100.0 gives digits "1", k 1 and n 3, so "1", two zeros and ".0", which makes
    // "100.0".
    if (k <= n && n <= 15) {
        out += digits;
        out.append(static_cast<std::size_t>(n - k), '0');
        out += ".0";
    } else if (0 < n && n <= 15) {
        out += digits.substr(0, static_cast<std::size_t>(n));
        out += '.';
        out += digits.substr(static_cast<std::size_t>(n));
    } else if (-4 < n && n <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-n), '0');
        out += digits;
    } else {
        out += digits.substr(0, 1);
        if (k > 1) {
            out += '.';
            out += digits.substr(1);
        }
        const int x = n - 1;
        out += x < 0 ? "e-" : "e+";
        const int ax = std::abs(x);
        if (ax < 10) out += '0';
        out += std::to_string(ax);
    }
}

void write(std::string& out, const nlohmann::json& v, nlohmann::json::error_handler_t h) {
    switch (v.type()) {
        case nlohmann::json::value_t::object: {
            out += '{';
            bool first = true;
            for (auto it = v.begin(); it != v.end(); ++it) {
                if (!first) out += ',';
                first = false;
                // The key is dumped as a JSON string, so its escaping and bad-UTF-8 handling match
                // dump().
                out += nlohmann::json(it.key()).dump(-1, ' ', false, h);
                out += ':';
                write(out, it.value(), h);
            }
            out += '}';
            return;
        }
        case nlohmann::json::value_t::array: {
            out += '[';
            bool first = true;
            for (const auto& e : v) {
                if (!first) out += ',';
                first = false;
                write(out, e, h);
            }
            out += ']';
            return;
        }
        case nlohmann::json::value_t::number_float:
            write_float(out, v.get<double>());
            return;
        default:
            out += v.dump(-1, ' ', false, h);
    }
}

}  // namespace

std::string compact_json(const nlohmann::json& value, nlohmann::json::error_handler_t on_bad_utf8) {
    std::string out;
    write(out, value, on_bad_utf8);
    return out;
}

std::string compact_text(const nlohmann::json& value) {
    return compact_json(value, nlohmann::json::error_handler_t::replace);
}

std::string compact_text_or_empty(const nlohmann::json& value) noexcept {
    try {
        return compact_text(value);
    } catch (...) {
        return "[]";
    }
}

}  // namespace net
