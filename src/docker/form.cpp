/*
 * Extracts one named text field from a request body. The parser is chosen by the media type before
 * any ';' in the content type, compared case-insensitively. Form-encoded bodies go to Boost.URL's
 * query parser with percent and plus decoding. Multipart bodies are split on the boundary taken
 * from the content type, and each part's Content-Disposition is read with Param. An unsupported
 * type or malformed structure yields an empty string, the same as an absent field.
 */
#include "docker/form.hpp"

#include <algorithm>
#include <boost/url/encoding_opts.hpp>
#include <boost/url/parse_query.hpp>
#include <optional>

#include "common/text.hpp"

namespace docker {

namespace {

// ASCII-only lowercasing; bytes outside A-Z, including UTF-8 sequences, pass through unchanged.
std::string Lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

// The parameter of a header value such as `form-data; name="url"` (quotes removed).
std::optional<std::string> Param(std::string_view value, std::string_view param) {
    // The text before the first ';' (the media type or disposition type) is skipped; a segment
    // without '=' ends the search with nothing found, even if the wanted parameter follows it.
    size_t pos = value.find(';');
    while (pos != std::string_view::npos) {
        value.remove_prefix(pos + 1);
        const size_t eq = value.find('=');
        if (eq == std::string_view::npos) {
            return std::nullopt;
        }
        const std::string key = Lower(common::TrimBlanks(value.substr(0, eq)));
        value.remove_prefix(eq + 1);
        value = common::TrimBlanks(value);
        std::string v;
        if (!value.empty() && value.front() == '"') {
            size_t i = 1;
            for (; i < value.size() && value[i] != '"'; ++i) {
                // A backslash takes the next character literally; a backslash as the very last
                // byte is kept as is.
                if (value[i] == '\\' && i + 1 < value.size()) {
                    ++i;
                }
                v += value[i];
            }
            // min guards an unterminated quote, where i equals the size; anything between the
            // closing quote and the next ';' is ignored.
            value.remove_prefix(std::min(i + 1, value.size()));
            pos = value.find(';');
        } else {
            pos = value.find(';');
            v = std::string(common::TrimBlanks(value.substr(0, pos)));
        }
        // Keys are lowercased, so param must be given in lowercase; the first matching key wins.
        if (key == param) {
            return v;
        }
    }
    return std::nullopt;
}

std::string UrlEncodedValue(std::string_view body, std::string_view name) {
    auto params = boost::urls::parse_query(body);
    if (!params) {
        return {};
    }
    // The true argument decodes '+' as a space, in keys and values alike.
    const boost::urls::encoding_opts opt(true);
    for (const auto& p : *params) {
        if (p.key.decode(opt) == name) {
            // A key without '=' gives an empty value; only the first matching key is read.
            return p.has_value ? p.value.decode(opt) : std::string();
        }
    }
    return {};
}

std::string MultipartValue(std::string_view body, std::string_view boundary,
                           std::string_view name) {
    // Each later delimiter must follow a CR LF, which belongs to the delimiter and not to the
    // preceding part's content.
    const std::string delimiter = "\r\n--" + std::string(boundary);
    // The first delimiter may open the body without a line break before it.
    const std::string_view opening = std::string_view(delimiter).substr(2);
    std::string_view rest = body;
    if (rest.substr(0, opening.size()) == opening) {
        rest.remove_prefix(opening.size());
    } else if (const size_t at = rest.find(delimiter); at != std::string_view::npos) {
        rest.remove_prefix(at + delimiter.size());
    } else {
        return {};
    }
    // "--" right after a delimiter marks the closing delimiter and ends the walk.
    while (rest.substr(0, 2) != "--") {
        const size_t lineEnd = rest.find("\r\n");
        if (lineEnd == std::string_view::npos) {
            return {};
        }
        // Skips the rest of the delimiter line, such as trailing blanks, up to its CR LF.
        rest.remove_prefix(lineEnd + 2);
        const size_t headersEnd = rest.find("\r\n\r\n");
        if (headersEnd == std::string_view::npos) {
            return {};
        }
        // Keeps the CR LF of the last header line so every header line below ends in one.
        std::string_view headers = rest.substr(0, headersEnd + 2);
        rest.remove_prefix(headersEnd + 4);
        const size_t end = rest.find(delimiter);
        // A body cut off before the next delimiter yields nothing, even if this part is the field
        // sought.
        if (end == std::string_view::npos) {
            return {};
        }
        const std::string_view content = rest.substr(0, end);
        rest.remove_prefix(end + delimiter.size());

        std::optional<std::string> fieldName;
        bool isFile = false;
        while (!headers.empty()) {
            const size_t eol = headers.find("\r\n");
            const std::string_view line = headers.substr(0, eol);
            headers.remove_prefix(eol == std::string_view::npos ? headers.size() : eol + 2);
            const size_t colon = line.find(':');
            if (colon == std::string_view::npos ||
                Lower(common::TrimBlanks(line.substr(0, colon))) != "content-disposition") {
                continue;
            }
            const std::string_view value = line.substr(colon + 1);
            // If several Content-Disposition lines appear, the last one sets both the name and
            // whether the part is a file.
            fieldName = Param(value, "name");
            isFile = Param(value, "filename").has_value();
        }
        // A part with name="url" and no filename returns its raw content bytes undecoded; the
        // first such part wins.
        if (fieldName && *fieldName == name && !isFile) {
            return std::string(content);
        }
    }
    return {};
}

}  // namespace

std::string FormValue(std::string_view contentType, std::string_view body, std::string_view name) {
    const std::string type =
        Lower(common::TrimBlanks(contentType.substr(0, contentType.find(';'))));
    if (type == "application/x-www-form-urlencoded") {
        return UrlEncodedValue(body, name);
    }
    if (type == "multipart/form-data") {
        const auto boundary = Param(contentType, "boundary");
        // A missing, empty or over-70-byte boundary is refused before the body is looked at.
        if (!boundary || boundary->empty() || boundary->size() > 70) {
            return {};
        }
        return MultipartValue(body, *boundary, name);
    }
    return {};
}

}  // namespace docker
