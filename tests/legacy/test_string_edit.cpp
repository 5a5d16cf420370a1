// Search, extraction and editing of the legacy strings, as tables of cases.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "tov/legacy/CZxString.h"

namespace {

using TovLegacy::CZxStringA;
using TovLegacy::CZxStringW;

// Runs searches, extractions and edits of the legacy strings against expected results, mostly as
// rows of a table. A search row holds a call and the number it must return. An edit row holds a
// start text, a change and the expected text; runEdits applies the change to a string that shares
// its buffer and then checks both sharers. The last test looks at buffers instead, to show which
// calls leave sharing intact.
struct SearchRow {
    const char* name;
    // Calls on both widths and with different overloads are brought to one signature, with a
    // signed result so that -1 can be expected.
    std::function<long long()> run;
    // A position counted from 0, or -1 when nothing is found; in the Count rows, the number of
    // hits.
    long long expected;
};

TEST(StringSearch, Table) {
    const CZxStringW s(L"abcabc", 0);
    const CZxStringA n("abcabc", 0);
    // In abcabc, a is at 0 and 3, b at 1 and 4, c at 2 and 5. ReverseFind starts at the given
    // position and goes down, with -1 meaning the end: from 2 it finds a at 0, while 6, the
    // length, is already out of range. FindOneOf returns the earliest hit of any character in the
    // set, so "cb" gives 1 for b. Empty patterns and negative starts of Find give -1.
    const SearchRow rows[] = {
        {"Find c from 1", [&] { return s.Find(L'c', 1); }, 2},
        {"Find c from 6", [&] { return s.Find(L'c', 6); }, -1},
        {"ReverseFind a from -1", [&] { return s.ReverseFind(L'a', -1); }, 3},
        {"ReverseFind a from 2", [&] { return s.ReverseFind(L'a', 2); }, 0},
        {"ReverseFind a from 6", [&] { return s.ReverseFind(L'a', 6); }, -1},
        {"ReverseFind on empty", [&] { return CZxStringW().ReverseFind(L'a', -1); }, -1},
        {"ReverseFindNoCase A", [&] { return s.ReverseFindNoCase(L'A', -1); }, 3},
        {"Find bc from 2", [&] { return s.Find(L"bc", 2); }, 4},
        {"Find empty pattern", [&] { return s.Find(L"", 0); }, -1},
        {"Find negative start", [&] { return s.Find(L"a", -1); }, -1},
        {"Find abcd in abc", [&] { return CZxStringW(L"abc", 0).Find(L"abcd", 0); }, -1},
        {"Find at the very end", [&] { return s.Find(L"bc", 4); }, 4},
        {"FindNoCase BC in xabc", [&] { return CZxStringW(L"xabc", 0).FindNoCase(L"BC", 0); }, 2},
        {"FindNoCase char C", [&] { return s.FindNoCase(L'C', 0); }, 2},
        {"FindNoCase negative", [&] { return s.FindNoCase(L'c', -1); }, -1},
        {"FindOneOf xyc", [&] { return s.FindOneOf(L"xyc", 0); }, 2},
        {"FindOneOf empty set", [&] { return s.FindOneOf(L"", 0); }, -1},
        {"FindOneOf from 6", [&] { return s.FindOneOf(L"a", 6); }, -1},
        {"Count a", [&] { return s.Count(L'a'); }, 2},
        {"Count 0", [&] { return s.Count(L'\0'); }, 0},
        {"narrow Find bc from 2", [&] { return n.Find("bc", 2); }, 4},
        {"narrow Find char", [&] { return n.Find('c', 3); }, 5},
        {"narrow FindNoCase BC", [&] { return n.FindNoCase("BC", 0); }, 1},
        {"narrow FindNoCase char", [&] { return n.FindNoCase('B', 2); }, 4},
        {"narrow ReverseFind", [&] { return n.ReverseFind('b', -1); }, 4},
        {"narrow FindOneOf", [&] { return n.FindOneOf("cb", 0); }, 1},
    };
    for (const auto& row : rows) EXPECT_EQ(row.run(), row.expected) << row.name;
    EXPECT_EQ(CZxStringW(L"xabc", 0), L"xabc");  // searches never change the string
}

TEST(StringExtraction, MidLeftRight) {
    const CZxStringW s(L"abcdef", 0);
    EXPECT_EQ(s.Mid(1, 2), L"bc");
    // A count that runs past the end is cut to what is there, and -1 takes the rest of the string.
    EXPECT_EQ(s.Mid(4, 10), L"ef");
    EXPECT_EQ(s.Mid(2, -1), L"cdef");
    // A start equal to the length is accepted and gives an empty string.
    EXPECT_EQ(s.Mid(6, 1), L"");
    EXPECT_EQ(s.Mid(1, 0), L"");
    EXPECT_EQ(s.Right(2), L"ef");
    EXPECT_EQ(s.Left(2), L"ab");
    const CZxStringW abc(L"abc", 0);
    // Asking for at least the whole string returns one on the same buffer, which comparing the
    // text pointers shows.
    EXPECT_EQ(abc.Left(10).GetString(), abc.GetString());  // shared, not copied
    EXPECT_EQ(abc.Right(3).GetString(), abc.GetString());
    EXPECT_EQ(CZxStringA("abcdef", 0).Mid(2, 2), "cd");
}

// One row of an edit table, for either string width. Texts are kept as plain pointers, so they
// must outlive the row, as literals do.
template <class S>
struct EditRow {
    const char* name;
    const typename S::CharType* start;
    // Returns nothing, so rows for calls with a result, such as Remove and Replace, check that
    // number inside the lambda.
    std::function<void(S&)> edit;
    const typename S::CharType* expected;
};

// Each edit runs on a string that shares its buffer with a copy, which must keep
// the original text.
template <class S, size_t N>
void runEdits(const EditRow<S> (&rows)[N]) {
    for (const auto& row : rows) {
        S s(row.start, 0);
        // Has to be made before the edit: it takes a reference to the buffer of s, so the edit
        // meets a shared buffer and must copy before it writes.
        const S original(s);
        row.edit(s);
        EXPECT_EQ(s, row.expected) << row.name;
        // Fails if an edit wrote into the shared buffer, even when the edited string itself came
        // out right.
        EXPECT_EQ(original, row.start) << row.name << ": a sharer changed";
    }
}

TEST(StringEdit, WideTable) {
    using S = CZxStringW;
    // Arguments out of range behave differently from call to call. Delete starting at or past the
    // end empties the string, and a count of -1 or one too large removes everything from the start
    // position. DeleteRight with more than the length changes nothing, as do Insert past the end
    // and ReplaceAt with a negative start or a range past the end. Replace goes on after the
    // inserted text, so replacing a by xa in aaa ends after 3 hits, and its hits do not overlap:
    // aaaa holds aa twice.
    const EditRow<S> rows[] = {
        {"Delete(1,2)", L"abcdef", [](S& s) { s.Delete(1, 2); }, L"adef"},
        {"Delete(2,10)", L"abcdef", [](S& s) { s.Delete(2, 10); }, L"ab"},
        {"Delete(2,-1)", L"abcdef", [](S& s) { s.Delete(2, -1); }, L"ab"},
        {"Delete(6,1)", L"abcdef", [](S& s) { s.Delete(6, 1); }, L""},
        {"Delete(9,1)", L"abcdef", [](S& s) { s.Delete(9, 1); }, L""},
        {"DeleteLeft(0)", L"abc", [](S& s) { s.DeleteLeft(0); }, L"abc"},
        {"DeleteLeft(2)", L"abc", [](S& s) { s.DeleteLeft(2); }, L"c"},
        {"DeleteLeft(-1)", L"abc", [](S& s) { s.DeleteLeft(-1); }, L""},
        {"DeleteRight(2)", L"abcdef", [](S& s) { s.DeleteRight(2); }, L"abcd"},
        {"DeleteRight(7)", L"abcdef", [](S& s) { s.DeleteRight(7); }, L"abcdef"},
        {"DeleteRight(0)", L"abcdef", [](S& s) { s.DeleteRight(0); }, L"abcdef"},
        {"TruncateAt(2)", L"abcdef", [](S& s) { s.TruncateAt(2); }, L"ab"},
        {"TruncateAt(9)", L"abc", [](S& s) { s.TruncateAt(9); }, L"abc"},
        {"TrimLeft null", L"   ab", [](S& s) { s.TrimLeft(nullptr); }, L"ab"},
        {"Trim spaces only", L"    ", [](S& s) { s.Trim(nullptr); }, L""},
        {"TrimRight xy", L"abxyx", [](S& s) { s.TrimRight(L"xy"); }, L"ab"},
        {"TrimLeft empty set", L"  ab", [](S& s) { s.TrimLeft(L""); }, L"  ab"},
        {"Trim both", L"xxabxx", [](S& s) { s.Trim(L"x"); }, L"ab"},
        {"Remove a", L"abcabc", [](S& s) { EXPECT_EQ(s.Remove(L'a'), 2); }, L"bcbc"},
        {"Remove z", L"abcabc", [](S& s) { EXPECT_EQ(s.Remove(L'z'), 0); }, L"abcabc"},
        {"Insert XY at 1", L"abc", [](S& s) { s.Insert(L"XY", 1, -1); }, L"aXYbc"},
        {"Insert X at 1", L"abc", [](S& s) { s.Insert(L"XY", 1, 1); }, L"aXbc"},
        {"Insert at end", L"abc", [](S& s) { s.Insert(L"XY", 3, -1); }, L"abcXY"},
        {"Insert beyond", L"abc", [](S& s) { s.Insert(L"XY", 4, -1); }, L"abc"},
        {"ReplaceAt same length", L"abcd", [](S& s) { s.ReplaceAt(1, 2, L"XY"); }, L"aXYd"},
        {"ReplaceAt shorter", L"abcd", [](S& s) { s.ReplaceAt(1, 2, L"X"); }, L"aXd"},
        {"ReplaceAt longer", L"abcd", [](S& s) { s.ReplaceAt(0, 1, L"XYZ"); }, L"XYZbcd"},
        {"ReplaceAt beyond", L"abcd", [](S& s) { s.ReplaceAt(3, 2, L"XY"); }, L"abcd"},
        {"ReplaceAt negative", L"abcd", [](S& s) { s.ReplaceAt(-1, 2, L"XY"); }, L"abcd"},
        {"Replace a by xa", L"aaa", [](S& s) { EXPECT_EQ(s.Replace(L"a", L"xa"), 3); }, L"xaxaxa"},
        {"Replace aa by b", L"aaaa", [](S& s) { EXPECT_EQ(s.Replace(L"aa", L"b"), 2); }, L"bb"},
        {"Replace by nothing", L"a-b-c", [](S& s) { EXPECT_EQ(s.Replace(L"-", L""), 2); }, L"abc"},
        {"Replace none", L"abc", [](S& s) { EXPECT_EQ(s.Replace(L"z", L"y"), 0); }, L"abc"},
        {"Replace empty old", L"abc", [](S& s) { EXPECT_EQ(s.Replace(L"", L"y"), 0); }, L"abc"},
        {"ReplaceNoCase A by b", L"aAa", [](S& s) { EXPECT_EQ(s.ReplaceNoCase(L"A", L"b"), 3); }, L"bbb"},
        {"Replace escape", L"a<b>&",
         [](S& s) {
             // The ampersand must go first. In the other order the & of the new &lt; would be
             // escaped again, giving a&amp;lt;b>&amp; for this text.
             s.Replace(L"&", L"&amp;");
             s.Replace(L"<", L"&lt;");
         },
         L"a&lt;b>&amp;"},
        {"EndInSlash", L"abc", [](S& s) { s.EndInSlash(); }, L"abc\\"},
        {"EndInSlash twice", L"abc", [](S& s) { s.EndInSlash().EndInSlash(); }, L"abc\\"},
        {"EndInSlash empty", L"", [](S& s) { s.EndInSlash(); }, L"\\"},
    };
    runEdits(rows);
}

TEST(StringEdit, NarrowTable) {
    using S = CZxStringA;
    // Covers the narrow string's own cases. DeleteLeft with more than the length empties the
    // string, and ReplaceAt with a count of 0 does nothing instead of inserting. MakeLower changes
    // only the ASCII letter T: the bytes C3 89 around it form one UTF-8 character and must stay as
    // they are, since changing single bytes could break it.
    const EditRow<S> rows[] = {
        {"DeleteLeft(2)", "abc", [](S& s) { s.DeleteLeft(2); }, "c"},
        {"DeleteLeft(9)", "abc", [](S& s) { s.DeleteLeft(9); }, ""},
        {"DeleteRight(1)", "abc", [](S& s) { s.DeleteRight(1); }, "ab"},
        {"Remove b", "abcb", [](S& s) { EXPECT_EQ(s.Remove('b'), 2u); }, "ac"},
        {"ReplaceAt in place", "abcd", [](S& s) { s.ReplaceAt(1, 2, "XY"); }, "aXYd"},
        {"ReplaceAt count 0", "abcd", [](S& s) { s.ReplaceAt(1, 0, "XY"); }, "abcd"},
        {"ReplaceAt beyond", "abcd", [](S& s) { s.ReplaceAt(3, 2, "XY"); }, "abcd"},
        {"Insert", "ac", [](S& s) { s.Insert("b", 1, -1); }, "abc"},
        {"Replace", "a.b.c", [](S& s) { EXPECT_EQ(s.Replace(".", "::"), 2); }, "a::b::c"},
        {"ReplaceNoCase", "XxX", [](S& s) { EXPECT_EQ(s.ReplaceNoCase("x", "y"), 3); }, "yyy"},
        {"MakeLower keeps UTF-8", "\xC3\x89T\xC3\x89", [](S& s) { s.MakeLower(); }, "\xC3\x89t\xC3\x89"},
        {"Trim", "  a  ", [](S& s) { s.Trim(nullptr); }, "a"},
    };
    runEdits(rows);
}

// Covers an insert past the end, two replacements without a hit and an insert of 0 characters.
// Each must find out that there is nothing to do before it makes a private copy.
TEST(StringEdit, OperationsThatChangeNothingKeepTheBufferShared) {
    const CZxStringW a(L"abc", 0);
    CZxStringW b(a);
    b.Insert(L"x", 9, -1);
    b.Replace(L"z", L"y");
    b.ReplaceNoCase(L"Z", L"y");
    b.Insert(L"x", 1, 0);
    // Equal text would not be enough here; the same pointer proves that none of the four calls
    // copied the buffer.
    EXPECT_EQ(b.GetString(), a.GetString());
    b.Delete(9, 1);  // changes: the whole string is emptied
    EXPECT_TRUE(b.IsEmpty());
    EXPECT_EQ(a, L"abc");
}

}  // namespace
