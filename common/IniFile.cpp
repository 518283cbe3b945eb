/*
 * Holds an INI file twice over: as its raw lines in m_Lines, which Save writes back as they stand,
 * and as parsed sections in m_Sections, keyed by name, with parallel key and value lists, plus
 * m_SectionNames in the order first seen. Load reads the lines, and Parse splits them into
 * sections, merging repeated headers of one name. SetString and DeleteSection change both views
 * together, and Save, which the destructor also calls, writes the lines to a temporary file and
 * renames it over the original. Every reader and writer checks m_bLoaded, so nothing can be read
 * or set unless Load succeeded on an existing, writable, non-empty file.
 */
#include "IniFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "FileHelper.h"
#include "TextUtils.h"
#include "TraceManager.h"
#include "WinHelper.h"

namespace {

// Built with the explicit length, so the map key is the whole name even if it holds a NUL.
std::string KeyOf(const XStringA& name) { return std::string(name.GetString(), name.GetLength()); }

bool IsSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

XStringA Trimmed(const XStringA& line) {
    XStringA copy(line);
    copy.Trim();
    return copy;
}

// The line without its line feed (and a CR before it), and whether it had one.
XStringA LineBody(const XStringA& line) {
    // For example, "a=1\n" and "a=1\r\n" both give "a=1". Lines added by SetString carry no line
    // feed and come back unchanged.
    int end = line.GetLength();
    if (end > 0 && line[end - 1] == '\n') {
        --end;
        if (end > 0 && line[end - 1] == '\r') --end;
    }
    return line.Left(end);
}

// Where the value of a key line lies: [start, end) in `body` (the line without its line
// feed), blanks around it excluded. A value that begins with a double quote runs to the
// last double quote of the line, so comment signs inside the quotes belong to the value.
void ValueExtent(const XStringA& body, int equals, int& start, int& end) {
    // Example: body `k = "a;b" ; c` with '=' at 2. Start skips the blank to the quote at 4, and
    // the last quote is at 8. The comment search from 9 finds ';' at 10, and trimming the blank
    // gives [4, 9), that is `"a;b"`.
    const int length = body.GetLength();
    start = equals + 1;
    while (start < length && IsSpace(body[start])) ++start;
    int searchAfter = equals;
    if (start < length && body[start] == '"') {
        int lastQuote = -1;
        for (int i = length - 1; i > start; --i) {
            if (body[i] == '"') {
                lastQuote = i;
                break;
            }
        }
        // A lone opening quote with no closing one leaves the comment search starting just after
        // the '='.
        if (lastQuote > start) searchAfter = lastQuote;
    }
    const int comment = CIniFile::FindComment(body, searchAfter);
    end = comment >= 0 ? comment : length;
    while (end > start && IsSpace(body[end - 1])) --end;
    if (end < start) end = start;
}

// How SetString and Load tell a section header from a key line: once inside a section, a
// line holding "=" is a key (as Load reads it), whatever brackets its value holds.
bool IsHeaderLine(const XStringA& line, bool inSection, XStringA* name) {
    // Outside a section a line such as `a=[b]` still reads as the header "b"; inside one it is a
    // key. Comment and blank lines are never headers.
    if (CIniFile::IsCommentLine(line) || CIniFile::IsBlankLine(line)) return false;
    if (inSection && Trimmed(line).FindChar('=') >= 0) return false;
    XStringA parsed;
    if (!CIniFile::ParseSectionLine(line, parsed)) return false;
    if (name != nullptr) *name = parsed;
    return true;
}

}  // namespace

// The path is the program folder, "/" and fileName. When the file is missing, nothing is loaded
// and every setter fails.
CIniFile::CIniFile(const char* fileName) {
    m_Path = CWinHelper::GetModuleDirectory();
    m_Path += "/";
    m_Path += fileName;
    if (FileExists(m_Path, false)) Load();
}

// Save writes only when something was loaded and then changed.
CIniFile::~CIniFile() { Save(); }

bool CIniFile::Load() {
    // "r+": a file we could not write back is not taken at all.
    FILE* file = std::fopen(m_Path.GetString(), "r+e");
    if (file == nullptr) {
        TraceDetail("CIniFile::Load", __LINE__, "cannot open %s (%d)", m_Path.GetString(), errno);
        return false;
    }
    std::deque<XStringA> pending;
    char* buffer = nullptr;
    size_t capacity = 0;
    ssize_t n;
    while ((n = getline(&buffer, &capacity, file)) > 0) {
        int length = static_cast<int>(n);
        // On disk lines end in CR LF; in memory a line ends in its line feed alone.
        if (length >= 2 && buffer[length - 1] == '\n' && buffer[length - 2] == '\r') {
            buffer[length - 2] = '\n';
            --length;
        }
        XStringA line;
        line.AppendBytes(buffer, length);
        pending.push_back(line);
    }
    if (buffer != nullptr) {
        // Clears the whole buffer, not just the last line, so the file's text does not stay in
        // freed memory.
        explicit_bzero(buffer, capacity);
        std::free(buffer);
    }
    std::fclose(file);
    // An empty file counts as not loaded. m_bLoaded must be set before Parse, because ParseSection
    // returns at once without it.
    if (pending.empty()) return false;
    m_bLoaded = true;
    Parse(pending);
    return true;
}

// Each line is moved from pending into m_Lines, except later duplicate headers, which are dropped.
// Lines under a duplicate header are moved up to follow the first section of that name. Example:
// "[A]" "x=1" "[B]" "y=2" "[A]" "z=3" becomes "[A]" "x=1" "z=3" "[B]" "y=2", and Save writes it
// that way.
void CIniFile::Parse(std::deque<XStringA>& pending) {
    while (!pending.empty()) {
        XStringA line = pending.front();
        pending.pop_front();
        XStringA name;
        const bool header = IsHeaderLine(line, false, &name);
        m_Lines.push_back(line);
        if (!header) continue;  // comment, blank, or text before the first header

        // Later headers of an already read name were merged into it when it was read.
        if (HasSectionName(name)) continue;
        m_SectionNames.Add(name);
        _ZRK_INI_SECTION record;
        record.name = name;
        ParseSection(pending, record);

        // A section split over several headers is read as one: the lines after a later
        // header of the same name join it, and the later header itself is dropped.
        while (true) {
            // The search starts from the front again after each merge and stops only when no
            // header of this name is left.
            size_t duplicate = pending.size();
            for (size_t i = 0; i < pending.size(); ++i) {
                XStringA other;
                if (IsHeaderLine(pending[i], true, &other) && other == name) {
                    duplicate = i;
                    break;
                }
            }
            if (duplicate == pending.size()) break;
            size_t stop = duplicate + 1;
            while (stop < pending.size() && !IsHeaderLine(pending[stop], true, nullptr)) ++stop;
            std::deque<XStringA> part(pending.begin() + static_cast<std::ptrdiff_t>(duplicate) + 1,
                                      pending.begin() + static_cast<std::ptrdiff_t>(stop));
            pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(duplicate),
                          pending.begin() + static_cast<std::ptrdiff_t>(stop));
            // ParseSection also appends these lines to m_Lines right after the lines already read,
            // which is what keeps the merged section in one block on Save.
            ParseSection(part, record);
        }
        // Stored once, after every part has been merged; the assignment replaces any record of
        // that name.
        StoreSection(record);
    }
}

void CIniFile::ParseSection(std::deque<XStringA>& pending, _ZRK_INI_SECTION& record) {
    // A key repeated within a section is added to the lists each time it appears.
    if (!m_bLoaded) return;
    while (!pending.empty()) {
        const XStringA& line = pending.front();
        XStringA key;
        XStringA value;
        if (ParseKeyLine(line, key, value)) {
            record.keys.Add(key);
            record.values.Add(value);
        } else if (IsHeaderLine(line, true, nullptr)) {
            return;  // the next section's header stays for Parse
        }
        // Comment and blank lines are kept too, so Save writes them back in place.
        m_Lines.push_back(line);
        pending.pop_front();
    }
}

void CIniFile::StoreSection(const _ZRK_INI_SECTION& record) { m_Sections[KeyOf(record.name)] = record; }

bool CIniFile::HasSectionName(const XStringA& section) const { return m_SectionNames.Find(section) >= 0; }

// Leading blanks are trimmed first, so an indented "; note" is a comment; the four signs are ";",
// "'", "//" and "::".
bool CIniFile::IsCommentLine(const XStringA& line) {
    const XStringA trimmed = Trimmed(line);
    return trimmed.StartsWith(";") || trimmed.StartsWith("'") || trimmed.StartsWith("//") ||
           trimmed.StartsWith("::");
}

bool CIniFile::IsBlankLine(const XStringA& line) { return Trimmed(line).GetLength() == 0; }

// Example: in `x='a;b` from position 2, ';' at 4 is returned even though the quote at 2 is further
// left, so the value is `'a`. An `after` of -1 searches from the start.
int CIniFile::FindComment(const XStringA& line, int after) {
    const int from = after + 1 < 0 ? 0 : after + 1;
    // The first sign found in this order wins, not the leftmost one.
    int index = line.FindChar(';', from);
    if (index < 0) index = line.FindChar('\'', from);
    if (index < 0) index = line.Find("//", from);
    if (index < 0) index = line.Find("::", from);
    return index;
}

// The name is the text between the first '[' and the first ']' after it, untrimmed. Text outside
// the brackets is ignored, and "[]" gives an empty name.
bool CIniFile::ParseSectionLine(const XStringA& line, XStringA& name) {
    if (IsCommentLine(line)) return false;
    const int open = line.FindChar('[');
    if (open < 0) return false;
    const int close = line.FindChar(']', open + 1);
    if (close < 0) return false;
    name = line.SubString(open + 1, close);
    return true;
}

// The key is everything before the first '=', trimmed, and may be empty, as in "=x". Only one pair
// of surrounding quotes is removed.
bool CIniFile::ParseKeyLine(const XStringA& line, XStringA& key, XStringA& value) {
    if (IsCommentLine(line)) return false;
    const XStringA body = LineBody(line);
    const int equals = body.FindChar('=');
    if (equals < 0) return false;
    key = body.Left(equals);
    key.Trim();
    int start = 0;
    int end = 0;
    ValueExtent(body, equals, start, end);
    XStringA text = body.SubString(start, end);
    // Undo the quotes the writer puts around values it could not write bare.
    if (text.GetLength() >= 2 && text[0] == '"' && text[text.GetLength() - 1] == '"') {
        text = text.SubString(1, text.GetLength() - 1);
    }
    value = text;
    return true;
}

// Quotes a value whose blanks, comment signs or leading quote would otherwise be cut or stripped
// on reading. For example, `a;b` is written as `"a;b"` and ParseKeyLine reads back `a;b`.
XStringA CIniFile::QuoteForLine(const XStringA& value) {
    const bool needsQuotes = value.FindChar(' ') >= 0 || value.FindChar('\t') >= 0 ||
                             FindComment(value, -1) >= 0 || (value.GetLength() > 0 && value[0] == '"');
    if (!needsQuotes) return value;
    XStringA quoted("\"");
    quoted += value;
    quoted += "\"";
    return quoted;
}

// A copy, in the order the sections were first read or added.
XStringAList CIniFile::GetSectionNames() const { return m_SectionNames; }

bool CIniFile::GetString(const XStringA& section, const XStringA& key, XStringA& value,
                         const XStringA& defaultValue) const {
    // The default is set before any check, so every failure returns with value set to
    // defaultValue.
    value = defaultValue;
    if (!m_bLoaded) return false;
    const auto it = m_Sections.find(KeyOf(section));
    if (it == m_Sections.end()) return false;
    const int index = it->second.keys.Find(key);
    if (index < 0) return false;
    value = it->second.values.GetAt(index);
    return true;
}

// An empty value gives -1 and true. Text that fails IsNumeric gives false and leaves value
// unchanged. Numbers outside int are clamped, so "9999999999" gives INT_MAX.
bool CIniFile::GetInt(const XStringA& section, const XStringA& key, int& value) const {
    XStringA text;
    if (!GetString(section, key, text, XStringA())) return false;
    if (text.GetLength() == 0) {
        value = -1;
        return true;
    }
    if (!IsNumeric(text)) return false;
    const long long number = std::strtoll(text.GetString(), nullptr, 10);
    value = number > INT_MAX ? INT_MAX : (number < INT_MIN ? INT_MIN : static_cast<int>(number));
    return true;
}

bool CIniFile::IsValidSectionName(const XStringA& section) {
    // CR or LF would split the header; "]" would end the name early; "=" would make the header
    // read back as a key of the section before it.
    if (static_cast<int>(std::strlen(section.GetString())) != section.GetLength()) return false;
    return section.FindChar('\r') < 0 && section.FindChar('\n') < 0 && section.FindChar(']') < 0 &&
           section.FindChar('=') < 0;
}

bool CIniFile::IsValidValue(const XStringA& value) {
    if (static_cast<int>(std::strlen(value.GetString())) != value.GetLength()) return false;
    return value.FindChar('\r') < 0 && value.FindChar('\n') < 0;
}

bool CIniFile::SetString(const XStringA& section, const XStringA& key, const XStringA& value) {
    if (!m_bLoaded) return false;
    // Keys pass only the CR, LF and NUL checks of IsValidValue.
    if (!IsValidSectionName(section) || !IsValidValue(value) || !IsValidValue(key)) {
        TraceError("CIniFile::SetString", __LINE__, "refused [%s] %s", section.GetString(), key.GetString());
        return false;
    }
    XStringA keyLine(key);
    keyLine += "=";
    keyLine += QuoteForLine(value);

    // A new section goes at the end of the file, after a blank line unless the last line is
    // already blank.
    if (!HasSectionName(section)) {
        m_SectionNames.Add(section);
        _ZRK_INI_SECTION record;
        record.name = section;
        record.keys.Add(key);
        record.values.Add(value);
        StoreSection(record);
        // Lines are stored without line feeds; Save ends each one with CR LF.
        if (!m_Lines.empty() && !IsBlankLine(m_Lines.back())) m_Lines.push_back(XStringA());
        XStringA header("[");
        header += section;
        header += "]";
        m_Lines.push_back(header);
        m_Lines.push_back(keyLine);
        m_bChanged = true;
        return true;
    }

    _ZRK_INI_SECTION& record = m_Sections[KeyOf(section)];
    const int index = record.keys.Find(key);
    if (index < 0) {
        record.keys.Add(key);
        record.values.Add(value);
        // Example: lines "[A]" "x=1" "" "[B]". The header is at 0 and the end at 2, which is
        // blank, so the key goes in at 2, before the blank: "[A]" "x=1" "y=2" "" "[B]". For the
        // last section the end equals the line count, so a blank line is appended first and the
        // key goes just before it.
        const int header = FindSectionLine(section);
        int end = FindSectionEnd(section, header);
        if (end >= static_cast<int>(m_Lines.size())) {
            m_Lines.push_back(XStringA());
        }
        if (end < 0) end = static_cast<int>(m_Lines.size()) - 1;
        const int at = IsBlankLine(m_Lines[static_cast<size_t>(end)]) ? end : end + 1;
        m_Lines.insert(m_Lines.begin() + at, keyLine);
    } else {
        *record.values.ElementAt(index) = value;
        ReplaceKeyLine(section, key, QuoteForLine(value));
    }
    m_bChanged = true;
    return true;
}

bool CIniFile::SetInt(const XStringA& section, const XStringA& key, int value) {
    XStringA text;
    text.Format("%d", value);
    return SetString(section, key, text);
}

// Uses the same header rules as Parse: after the first header, lines holding '=' are keys. Returns
// the first header of that name.
int CIniFile::FindSectionLine(const XStringA& section) const {
    if (!m_bLoaded || !HasSectionName(section)) return -1;
    bool inSection = false;
    for (size_t i = 0; i < m_Lines.size(); ++i) {
        XStringA name;
        if (IsHeaderLine(m_Lines[i], inSection, &name)) {
            if (name == section) return static_cast<int>(i);
            inSection = true;
        }
    }
    return -1;
}

// Returns the last line before the next header, or the line count when the section runs to the
// end. SetString tells the two cases apart by that count.
int CIniFile::FindSectionEnd(const XStringA& section, int headerIndex) const {
    const int count = static_cast<int>(m_Lines.size());
    if (!m_bLoaded || !HasSectionName(section) || headerIndex < 0) return count;
    for (int i = headerIndex + 1; i < count; ++i) {
        if (IsHeaderLine(m_Lines[static_cast<size_t>(i)], true, nullptr)) return i - 1;
    }
    return count;
}

// Changes the first key line of that key between the section's header and the next header. The
// key-line test comes before the header test, so a value holding brackets is never mistaken for a
// header. Example: `k = old ; c` with "new" becomes `k = new ; c`.
void CIniFile::ReplaceKeyLine(const XStringA& section, const XStringA& key, const XStringA& valueText) {
    if (!m_bLoaded) return;
    const int header = FindSectionLine(section);
    if (header < 0) return;
    for (size_t i = static_cast<size_t>(header) + 1; i < m_Lines.size(); ++i) {
        const XStringA& line = m_Lines[i];
        XStringA lineKey;
        XStringA lineValue;
        if (ParseKeyLine(line, lineKey, lineValue)) {
            if (lineKey != key) continue;
            const XStringA body = LineBody(line);
            const int equals = body.FindChar('=');
            int start = 0;
            int end = 0;
            ValueExtent(body, equals, start, end);
            XStringA replaced = body.Left(start);
            replaced += valueText;
            // Whatever followed the value on the line, blanks and comment included, stays as it
            // was.
            replaced += body.Mid(end, 0);
            replaced += line.Mid(body.GetLength(), 0);  // the line feed it had
            m_Lines[i] = replaced;
            return;
        }
        if (IsHeaderLine(line, true, nullptr)) return;
    }
}

// Removes the header and every line up to the next header, trailing blanks and comments included.
// Repeated headers were merged at Parse, so one block holds the whole section.
void CIniFile::DeleteSection(const XStringA& section) {
    if (!m_bLoaded || !HasSectionName(section)) return;
    const int header = FindSectionLine(section);
    m_Sections.erase(KeyOf(section));
    m_SectionNames.Remove(section);
    if (header >= 0) {
        size_t stop = static_cast<size_t>(header) + 1;
        while (stop < m_Lines.size() && !IsHeaderLine(m_Lines[stop], true, nullptr)) ++stop;
        m_Lines.erase(m_Lines.begin() + header, m_Lines.begin() + static_cast<std::ptrdiff_t>(stop));
    }
    m_bChanged = true;
}

// With nothing changed it returns true without touching the file.
bool CIniFile::Save() {
    if (!m_bLoaded) return false;
    if (!m_bChanged) return true;

    // Write beside the file and rename over it: a failure part-way leaves the old file whole.
    // A quillet.ini that is a link is replaced at the place it points to, so the link stays.
    XStringA target(m_Path);
    // If realpath fails, for example because the file is gone, the write goes to m_Path itself.
    if (char* resolved = realpath(m_Path.GetString(), nullptr)) {
        target = resolved;
        std::free(resolved);
    }
    XStringA temp(target);
    temp += ".XXXXXX";
    std::vector<char> name(temp.GetString(), temp.GetString() + temp.GetLength() + 1);
    // The temporary file sits in the target's folder, so the rename stays within one filesystem.
    const int fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) {
        TraceError("CIniFile::Save", __LINE__, "cannot write beside %s (%d)", m_Path.GetString(), errno);
        return false;
    }
    std::string text;
    for (const XStringA& line : m_Lines) {
        const XStringA body = LineBody(line);
        text.append(body.GetString(), static_cast<size_t>(body.GetLength()));
        // Every line gets CR LF, including lines read with a bare LF, so Save always writes CR LF
        // endings.
        text += "\r\n";
    }
    bool ok = true;
    const char* data = text.data();
    size_t left = text.size();
    while (left > 0) {
        // write may take only part of the text; the loop goes on from where it stopped and retries
        // after EINTR.
        const ssize_t written = write(fd, data, left);
        if (written < 0) {
            if (errno == EINTR) continue;
            ok = false;
            break;
        }
        data += written;
        left -= static_cast<size_t>(written);
    }
    struct stat original {};
    if (ok && stat(target.GetString(), &original) == 0) {
        // mkostemp creates the file with mode 0600; copying the original's mode keeps its
        // permissions after the rename.
        fchmod(fd, original.st_mode & 07777);
    }
    // The data reaches the disk before the rename makes it the file.
    if (ok && fsync(fd) != 0) ok = false;
    if (close(fd) != 0) ok = false;
    if (ok && std::rename(name.data(), target.GetString()) != 0) ok = false;
    if (!ok) {
        TraceError("CIniFile::Save", __LINE__, "cannot write %s (%d)", m_Path.GetString(), errno);
        // The temporary file is removed, and the original is left as it was.
        unlink(name.data());
        return false;
    }
    // The flag is cleared only on success, so a failed Save is tried again when the object is
    // destroyed.
    m_bChanged = false;
    return true;
}
