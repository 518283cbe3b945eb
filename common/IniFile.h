#pragma once
// quillet.ini in memory: every line kept in order (comments and blank lines included), so a
// rewrite changes only the lines that were set.
//
// The file is only ever written when it existed and held at least one line when the object
// was made; a missing file is never created. On disk lines end in CR LF.

#include <deque>
#include <string>
#include <unordered_map>
#include <vector>

#include "XString.h"
#include "XStringAList.h"

struct _ZRK_INI_SECTION {
    XStringA name;
    XStringAList keys;    // in file order
    XStringAList values;  // in step with keys
};

class CIniFile {
public:
    // `fileName` is taken relative to the program folder.
    explicit CIniFile(const char* fileName);
    ~CIniFile();  // saves pending changes

    CIniFile(const CIniFile&) = delete;
    CIniFile& operator=(const CIniFile&) = delete;

    bool Load();
    // False when not loaded or when the file could not be written; true without writing when
    // nothing changed. The new text goes to a temporary file beside quillet.ini that is then
    // renamed over it, so a failed write leaves the old file whole.
    bool Save();

    bool IsLoaded() const { return m_bLoaded; }
    bool IsChanged() const { return m_bChanged; }
    const XStringA& GetPath() const { return m_Path; }

    XStringAList GetSectionNames() const;
    // Values written in double quotes come back without that one pair of quotes.
    bool GetString(const XStringA& section, const XStringA& key, XStringA& value,
                   const XStringA& defaultValue) const;
    bool GetInt(const XStringA& section, const XStringA& key, int& value) const;
    // False when not loaded, or when the section name holds CR, LF or "]" or the value holds
    // CR or LF (either would change the file's structure).
    bool SetString(const XStringA& section, const XStringA& key, const XStringA& value);
    bool SetInt(const XStringA& section, const XStringA& key, int value);
    void DeleteSection(const XStringA& section);

    // Whether SetString accepts this section name / value.
    static bool IsValidSectionName(const XStringA& section);
    static bool IsValidValue(const XStringA& value);

    // Line classification, public for callers that read the same syntax.
    static bool IsCommentLine(const XStringA& line);
    static bool IsBlankLine(const XStringA& line);
    static bool ParseSectionLine(const XStringA& line, XStringA& name);
    static bool ParseKeyLine(const XStringA& line, XStringA& key, XStringA& value);
    // Index in `line` where an inline comment starts, searching after `after`; -1 when none.
    static int FindComment(const XStringA& line, int after);

private:
    int FindSectionLine(const XStringA& section) const;
    int FindSectionEnd(const XStringA& section, int headerIndex) const;
    void ReplaceKeyLine(const XStringA& section, const XStringA& key, const XStringA& valueText);
    void Parse(std::deque<XStringA>& pending);
    void ParseSection(std::deque<XStringA>& pending, _ZRK_INI_SECTION& record);
    void StoreSection(const _ZRK_INI_SECTION& record);
    bool HasSectionName(const XStringA& section) const;
    static XStringA QuoteForLine(const XStringA& value);

    XStringA m_Path;
    bool m_bChanged = false;
    bool m_bLoaded = false;
    std::vector<XStringA> m_Lines;  // lines read keep their line feed; lines made here have none
    XStringAList m_SectionNames;
    std::unordered_map<std::string, _ZRK_INI_SECTION> m_Sections;
};
