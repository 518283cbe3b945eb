/*
 * Tests CIniFile against a real quillet.ini in a per-test program folder. Each test writes raw
 * bytes with Write, opens the class on that name, and drives the getters, setters, Save and the
 * destructor. It then compares the file's bytes with Read exactly. Objects sit in inner braces
 * wherever the destructor must write pending changes before the file is read back. The checks
 * cover line parsing, in-place rewriting that keeps untouched lines byte for byte, appending keys
 * and sections, sections split over several headers, section deletion, refused names and values,
 * and saving through a symbolic link or into a removed folder.
 */
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "IniFile.h"
#include "TempFolder.h"
#include "WinHelper.h"

namespace {

// Builds the string from pointer and length rather than up to the first NUL, so comparisons see
// the whole stored text.
std::string Text(const XStringA& s) { return std::string(s.GetString(), s.GetLength()); }

// A program folder of our own holding quillet.ini, so the class finds its file there.
class IniFileTest : public testfs::ProgramFolderTest {
protected:
    // The prefix names the temporary program folder; Path, Write, Read and m_folder come from the
    // base fixture.
    IniFileTest() : ProgramFolderTest("quillet-ini-") {}
    // Only checks presence with F_OK, which is enough to prove that a failed load or refused write
    // created no file.
    bool Exists() const { return access(Path().c_str(), F_OK) == 0; }
    // Lists every name in the folder except the dot entries, so a test can require that Save left
    // only quillet.ini and no temporary sibling.
    std::vector<std::string> FolderEntries() const {
        std::vector<std::string> names;
        if (DIR* d = opendir(m_folder.Path().c_str())) {
            while (dirent* e = readdir(d)) {
                const std::string n = e->d_name;
                if (n != "." && n != "..") names.push_back(n);
            }
            closedir(d);
        }
        return names;
    }
    std::string Get(CIniFile& ini, const char* section, const char* key) {
        XStringA value;
        ini.GetString(section, key, value, "<none>");
        return Text(value);
    }
};

// Three stages share one folder: no file, a zero-byte file, and a file holding only a comment.
// Only the last counts as loaded.
TEST_F(IniFileTest, MissingOrEmptyFileIsNeverWrittenOrCreated) {
    {
        CIniFile ini("quillet.ini");
        EXPECT_FALSE(ini.IsLoaded());
        // Without a loaded file, SetString and Save refuse, and GetString falls back to the
        // default while returning false.
        EXPECT_FALSE(ini.SetString("Quillet", "ListenPort", "1"));
        EXPECT_FALSE(ini.Save());
        XStringA value;
        EXPECT_FALSE(ini.GetString("Quillet", "ListenPort", value, "dflt"));
        EXPECT_EQ(Text(value), "dflt");
    }
    EXPECT_FALSE(Exists());

    // A file that exists but is empty is still not loaded, so the refused SetString leaves it at
    // zero bytes.
    Write("");
    {
        CIniFile ini("quillet.ini");
        EXPECT_FALSE(ini.IsLoaded());
        EXPECT_FALSE(ini.SetString("Quillet", "ListenPort", "1"));
    }
    EXPECT_EQ(Read(), "");

    Write("; only a comment\r\n\r\n");
    CIniFile ini("quillet.ini");
    EXPECT_TRUE(ini.IsLoaded());
    EXPECT_EQ(ini.GetSectionNames().GetCount(), 0);
}

// Each table row traces one line. In "a=x//y" the "//" ends the value. In "e=a'b;c" the apostrophe
// does not quote, but ';' still ends the value. In "f=k::m" only "k" is kept. Double quotes
// protect ';' and are stripped. "top=level" precedes any header, so it belongs to no section.
// "just text" has no '=' and is ignored. "abc[name]xyz" opens section "name". Spaces inside
// brackets stay part of the name.
TEST_F(IniFileTest, LineSyntax) {
    Write(
        "top=level\r\n"
        "[s]\r\n"
        "a=x//y\r\n"
        "b=x;y\r\n"
        "c = v ; note\r\n"
        ";d=v\r\n"
        "e=a'b;c\r\n"
        "f=k::m\r\n"
        "g\t=\t spaced\t\r\n"
        "h=\"quoted\"\r\n"
        "i=\"one; two\" ; comment\r\n"
        "just text\r\n"
        "k=[x]\r\n"
        "abc[name]xyz\r\n"
        "n=1\r\n"
        "[ spaced ]\r\n"
        "m=2\n");
    CIniFile ini("quillet.ini");
    ASSERT_TRUE(ini.IsLoaded());
    const struct {
        const char* section;
        const char* key;
        const char* value;
    } cases[] = {
        {"s", "a", "x"},        {"s", "b", "x"},      {"s", "c", "v"},        {"s", ";d", "<none>"},
        {"s", "e", "a'b"},      {"s", "f", "k"},      {"s", "g", "spaced"},   {"s", "h", "quoted"},
        {"s", "i", "one; two"}, {"s", "k", "[x]"},    {"s", "top", "<none>"}, {"name", "n", "1"},
        {" spaced ", "m", "2"}, {"x", "k", "<none>"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Get(ini, c.section, c.key), c.value) << c.section << "/" << c.key;
    }
    // Names come back in order of first appearance, with the bracket text taken from
    // "abc[name]xyz" and the inner spaces of " spaced " kept.
    const XStringAList names = ini.GetSectionNames();
    ASSERT_EQ(names.GetCount(), 3);
    EXPECT_EQ(Text(names.GetAt(0)), "s");
    EXPECT_EQ(Text(names.GetAt(1)), "name");
    EXPECT_EQ(Text(names.GetAt(2)), " spaced ");
}

// GetInt returns true but leaves -1 for an empty value and 0 for a lone '-'. It refuses "12a" and
// missing keys, leaving 555 untouched. It caps 99999999999 at INT_MAX.
TEST_F(IniFileTest, GetIntTable) {
    Write("[s]\r\nempty=\r\ndash=-\r\nbad=12a\r\nnum=42\r\nneg=-7\r\nbig=99999999999\r\n");
    CIniFile ini("quillet.ini");
    const struct {
        const char* key;
        bool found;
        int value;
    } cases[] = {
        {"empty", true, -1}, {"dash", true, 0},    {"bad", false, 555},       {"num", true, 42},
        {"neg", true, -7},   {"none", false, 555}, {"big", true, 2147483647},
    };
    for (const auto& c : cases) {
        int value = 555;
        EXPECT_EQ(ini.GetInt("s", c.key, value), c.found) << c.key;
        EXPECT_EQ(value, c.value) << c.key;
    }
}

// Only the three set values change. Spacing, the trailing comment and every other line stay as
// written. A new value takes the old value's place: "ListenPort = 8080 ; the port" keeps " ; the
// port". For "Blank = ; c" the value is inserted where ';' began, giving "Blank = w; c".
TEST_F(IniFileTest, RewriteChangesOnlyTheLinesThatWereSet) {
    Write(
        "; settings\r\n"
        "// more\r\n"
        "\r\n"
        "[Quillet]\r\n"
        "ListenPort = 8080 ; the port\r\n"
        "Empty=\r\n"
        "Blank = ; c\r\n"
        "ShowWindow=1\r\n"
        "\r\n"
        "[P1]\r\n"
        "PortName=COM1\r\n");
    {
        CIniFile ini("quillet.ini");
        EXPECT_TRUE(ini.SetInt("Quillet", "ListenPort", 9000));
        EXPECT_TRUE(ini.SetString("Quillet", "Empty", "v"));
        EXPECT_TRUE(ini.SetString("Quillet", "Blank", "w"));
        EXPECT_TRUE(ini.Save());
        EXPECT_FALSE(ini.IsChanged());
    }
    EXPECT_EQ(Read(),
              "; settings\r\n"
              "// more\r\n"
              "\r\n"
              "[Quillet]\r\n"
              "ListenPort = 9000 ; the port\r\n"
              "Empty=v\r\n"
              "Blank = w; c\r\n"
              "ShowWindow=1\r\n"
              "\r\n"
              "[P1]\r\n"
              "PortName=COM1\r\n");
    // Nothing written, and no temporary file left behind.
    EXPECT_EQ(FolderEntries(), std::vector<std::string>{"quillet.ini"});
}

// An unchanged file keeps its LF-only endings and missing final newline. Once anything changes,
// every line is written with CRLF, including a final one.
TEST_F(IniFileTest, LineFeedOnlyFileIsWrittenWithCrLfAndUnchangedFileIsNotTouched) {
    Write("[s]\na=1\nb=2");
    {
        CIniFile ini("quillet.ini");
        EXPECT_TRUE(ini.Save());  // nothing changed: nothing written
    }
    EXPECT_EQ(Read(), "[s]\na=1\nb=2");
    {
        CIniFile ini("quillet.ini");
        EXPECT_TRUE(ini.SetString("s", "a", "3"));
    }  // the destructor writes pending changes
    EXPECT_EQ(Read(), "[s]\r\na=3\r\nb=2\r\n");
}

TEST_F(IniFileTest, KeysAddedToTheLastSectionAndNewSections) {
    Write("[s]\r\nx=1\r\n");
    {
        CIniFile ini("quillet.ini");
        EXPECT_TRUE(ini.SetString("s", "a", "1"));
        EXPECT_TRUE(ini.SetString("s", "b", "2"));
        EXPECT_TRUE(ini.SetString("s", "c", "3"));
        EXPECT_TRUE(ini.SetString("t", "k", "v"));
    }
    // The last line was blank already, so the new section needs no separator.
    EXPECT_EQ(Read(), "[s]\r\nx=1\r\na=1\r\n\r\nb=2\r\n\r\nc=3\r\n\r\n[t]\r\nk=v\r\n");

    // A new key goes after the last key of its section, ahead of the blank separator line. A new
    // section is appended at the end after one blank line.
    Write("[s]\r\nx=1\r\n\r\n[u]\r\ny=2\r\n");
    {
        CIniFile ini("quillet.ini");
        EXPECT_TRUE(ini.SetString("s", "a", "1"));
        EXPECT_TRUE(ini.SetString("u", "z", "3"));
        EXPECT_TRUE(ini.SetString("new", "k", "v"));
    }
    EXPECT_EQ(Read(), "[s]\r\nx=1\r\na=1\r\n\r\n[u]\r\ny=2\r\nz=3\r\n\r\n[new]\r\nk=v\r\n");

    // With no final newline, the last line gets its CRLF and a blank separator before the new
    // section.
    Write("[s]\r\nx=1");
    {
        CIniFile ini("quillet.ini");
        EXPECT_TRUE(ini.SetString("new", "k", "v"));
    }
    EXPECT_EQ(Read(), "[s]\r\nx=1\r\n\r\n[new]\r\nk=v\r\n");
}

// Keys are found in every "[a]" block, but the name is counted once among three sections. On Save
// all "[a]" lines, including the "; tail" comment inside one block, are gathered under the first
// header. The other sections follow in their first-seen order.
TEST_F(IniFileTest, SectionSplitOverHeadersIsReadAndWrittenAsOne) {
    Write("[a]\r\nx=1\r\n[b]\r\ny=2\r\n[a]\r\nz=3\r\n; tail\r\n[c]\r\nw=4\r\n[a]\r\nv=5\r\n");
    CIniFile ini("quillet.ini");
    EXPECT_EQ(Get(ini, "a", "z"), "3");
    EXPECT_EQ(Get(ini, "a", "v"), "5");
    EXPECT_EQ(ini.GetSectionNames().GetCount(), 3);
    EXPECT_TRUE(ini.SetString("a", "x", "9"));
    EXPECT_TRUE(ini.Save());
    EXPECT_EQ(Read(), "[a]\r\nx=9\r\nz=3\r\n; tail\r\nv=5\r\n[b]\r\ny=2\r\n[c]\r\nw=4\r\n");
}

// Each value is set, read back, then reread and set again over three open-save cycles. Values with
// spaces, apostrophes, ';', "//", quotes or a leading space must come back exactly. The final
// checks show that "plain" is written bare and "My Printer" inside quotes.
TEST_F(IniFileTest, QuotedValuesSurviveAnyNumberOfReadSaveCycles) {
    Write("[P]\r\nPhysical=x\r\n");
    const char* values[] = {"My Printer", "Bob's POS", "a;b", "path//x", "\"quoted\"", " lead", "plain"};
    for (const char* original : values) {
        {
            CIniFile ini("quillet.ini");
            EXPECT_TRUE(ini.SetString("P", "Physical", original));
            EXPECT_EQ(Get(ini, "P", "Physical"), original);
        }
        for (int cycle = 0; cycle < 3; ++cycle) {
            CIniFile ini("quillet.ini");
            const std::string read = Get(ini, "P", "Physical");
            EXPECT_EQ(read, original) << "cycle " << cycle;
            EXPECT_TRUE(ini.SetString("P", "Physical", read.c_str()));
        }
    }
    EXPECT_EQ(Read(), "[P]\r\nPhysical=plain\r\n");
    {
        CIniFile ini("quillet.ini");
        ini.SetString("P", "Physical", "My Printer");
    }
    EXPECT_EQ(Read(), "[P]\r\nPhysical=\"My Printer\"\r\n");
}

// The block for "b" goes from its header up to the next real header, so its comment and blank line
// go with it. "k=[c]" inside it is not taken for a header. Deleting a missing section changes
// nothing. Deleting the last section leaves the preceding blank line in place.
TEST_F(IniFileTest, DeleteSection) {
    const std::string first = "; head\r\n[a]\r\nx=1\r\n\r\n";
    const std::string last = "[c]\r\nz=3\r\n";
    Write(first + "[b]\r\ny=2\r\nk=[c]\r\n; note\r\n\r\n" + last);
    {
        CIniFile ini("quillet.ini");
        ini.DeleteSection("b");
        ini.DeleteSection("missing");
        EXPECT_EQ(ini.GetSectionNames().GetCount(), 2);
        EXPECT_EQ(Get(ini, "b", "y"), "<none>");
    }
    EXPECT_EQ(Read(), first + last);
    {
        CIniFile ini("quillet.ini");
        ini.DeleteSection("c");
    }
    EXPECT_EQ(Read(), first);
}

// Because "k=[b]" is a value, "m" is added to "[a]" right after it, and "n" goes after "y" under
// the real "[b]".
TEST_F(IniFileTest, BracketsInAValueDoNotMakeAHeader) {
    Write("[a]\r\nk=[b]\r\n[b]\r\ny=2\r\n");
    {
        CIniFile ini("quillet.ini");
        EXPECT_TRUE(ini.SetString("b", "n", "1"));
        EXPECT_TRUE(ini.SetString("a", "m", "2"));
    }
    EXPECT_EQ(Read(), "[a]\r\nk=[b]\r\nm=2\r\n[b]\r\ny=2\r\nn=1\r\n\r\n");
}

// A section name holding ']', CR, LF or '=', and a value holding CR or LF, would break the line
// structure. Each such SetString returns false, marks nothing changed and leaves the file as it
// was.
TEST_F(IniFileTest, NamesAndValuesThatWouldBreakTheFileAreRefused) {
    const std::string original = "[s]\r\na=1\r\n";
    Write(original);
    {
        CIniFile ini("quillet.ini");
        const struct {
            const char* section;
            const char* value;
        } cases[] = {
            {"x]y", "v"}, {"x\ny", "v"}, {"x\ry", "v"}, {"x=y", "v"}, {"s", "a\nb"}, {"s", "a\rb"},
        };
        for (const auto& c : cases) {
            EXPECT_FALSE(ini.SetString(c.section, "a", c.value)) << c.section << " " << c.value;
        }
        EXPECT_FALSE(ini.IsChanged());
        EXPECT_EQ(Get(ini, "s", "a"), "1");
    }
    EXPECT_EQ(Read(), original);
}

// A 5000-character line is read in full and written back unchanged beside the edited key.
TEST_F(IniFileTest, LongLinesAreReadWhole) {
    const std::string value(5000, 'v');
    Write("[s]\r\nlong=" + value + "\r\nnext=1\r\n");
    CIniFile ini("quillet.ini");
    EXPECT_EQ(Get(ini, "s", "long"), value);
    EXPECT_EQ(Get(ini, "s", "next"), "1");
    ini.SetString("s", "next", "2");
    EXPECT_TRUE(ini.Save());
    EXPECT_EQ(Read(), "[s]\r\nlong=" + value + "\r\nnext=2\r\n");
}

// quillet.ini is a symbolic link to real.ini with mode 0640. After Save the link is still a link,
// and the target gets the new text while keeping its mode. The mask 07777 drops the file-type bits
// before the comparison.
TEST_F(IniFileTest, SaveKeepsTheFilesModeAndALinkToIt) {
    const std::string real = m_folder.File("real.ini");
    ASSERT_TRUE(testfs::WriteFile(real, "[s]\r\na=1\r\n"));
    ASSERT_EQ(chmod(real.c_str(), 0640), 0);
    ASSERT_EQ(symlink("real.ini", Path().c_str()), 0);
    {
        CIniFile ini("quillet.ini");
        EXPECT_TRUE(ini.SetString("s", "a", "2"));
        EXPECT_TRUE(ini.Save());
    }
    struct stat link {};
    ASSERT_EQ(lstat(Path().c_str(), &link), 0);
    EXPECT_TRUE(S_ISLNK(link.st_mode));
    struct stat file {};
    ASSERT_EQ(stat(real.c_str(), &file), 0);
    EXPECT_EQ(file.st_mode & 07777, 0640u);
    EXPECT_EQ(Read(), "[s]\r\na=2\r\n");
}

// Removing the folder makes the write impossible. Save reports false and IsChanged stays true, so
// the pending change is not dropped.
TEST_F(IniFileTest, SaveThatCannotWriteReportsFailure) {
    Write("[s]\r\na=1\r\n");
    CIniFile ini("quillet.ini");
    ASSERT_TRUE(ini.IsLoaded());
    EXPECT_TRUE(ini.SetString("s", "a", "2"));
    ASSERT_TRUE(m_folder.Remove());
    EXPECT_FALSE(ini.Save());
    EXPECT_TRUE(ini.IsChanged());
}

}  // namespace
