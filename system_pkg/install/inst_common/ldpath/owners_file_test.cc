// The text of a farm's kept owners read alone, without root, rpm or files:
// each malformed body is refused with the line it stopped at and the rule
// that line broke, so a trace tells one refusal from another.
#include "ldpath/kept_owners.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "inst_pkg_fmt.h"
#include "instcomm_ldpath.h"

namespace inst::ldpath {
namespace {

// No trailing slash here: File adds the one between this directory and the entry.
constexpr char kPackages[] = "/opt/vexil/YKV/packages";

// rel brings its own leading slash, as none is put after entry. File("a-1.0", "/lib/x.so") gives
// /opt/vexil/YKV/packages/a-1.0/lib/x.so, while a rel of "/../a-1.0/lib/x.so" is kept as it
// stands, which one of the malformed rows relies on.
std::string File(const std::string &entry, const std::string &rel) {
  return std::string(kPackages) + "/" + entry + rel;
}

// Genuine() writes the setting of ctx_ and Parse reads against a copy of the same ctx_, so a
// refusal comes from the edit made to the text between the two and not from a setting that
// differs.
class OwnersText : public ::testing::Test {
 protected:
  void SetUp() override {
    g_inst_pkg_fmt_info.new_fmt = 0;
    // The view root has to be set before the context is read: the context's setting carries it as
    // base, and the rows that edit "base /view\n" find that text only if /view was in force by
    // then.
    instcomm_set_install_view_root("/view");
    // A card type of 1 gives the "card 1" line that rows below replace. A fatal failure here keeps
    // the test body from running on a context that was not filled.
    ASSERT_TRUE(ReadChangeContext(nullptr, 3, 1, &ctx_));
  }
  // The view root outlives the fixture, so /view must not stay set for tests that run later in the
  // same process.
  void TearDown() override { instcomm_set_install_view_root("/pkg"); }

  // a, b and c; /view/lib/x.so held by a, then b; /view/bin/<n> by each alone.
  std::string Genuine() const { return Genuine(ctx_.setting); }
  // The body has 17 lines: the magic line and the setting on 1 to 5, the entries on 6 to 9, the
  // linked paths on 10 to 14, the shared paths on 15 and 16, and the end line. The refusals
  // expected below name these positions, so one more entry, path or shared path here shifts them.
  std::string Genuine(const FarmSetting &setting) const {
    Owners o;
    o.setting = setting;
    o.entries = {"a-1.0", "b-1.0", "c-1.0"};
    // The blanks in a stamp are written as \040, which keeps an entry line at three words:
    // "entry", the name and the stamp. The row that edits "b\\040" depends on a blank standing
    // right after the b.
    o.stamps = {"a 1.0 1 1700000001 11", "b 1.0 1 1700000002 12", "c 1.0 1 1700000003 13"};
    for (const std::string &e : o.entries) o.paths.push_back(LinkOf("/view/bin/" + e, File(e, "/bin/" + e)));
    // Linked to a's file because a is the first holder: the reader looks for the hash pair of the
    // view path and its first holder's file among the linked paths. With the three bin paths this
    // makes four.
    o.paths.push_back(LinkOf("/view/lib/x.so", File("a-1.0", "/lib/x.so")));
    // OwnersBody writes the paths in the order it is given them, and the reader refuses a pair
    // that is not greater than the one before. The order is that of the hashes, not of the names.
    std::sort(o.paths.begin(), o.paths.end());
    // Holders stand in the order of entries, a at position 0 and b at 1, since the reader wants
    // their positions to rise along the line.
    o.shared["/view/lib/x.so"] = {{"a-1.0", File("a-1.0", "/lib/x.so")}, {"b-1.0", File("b-1.0", "/lib/x.so")}};
    return OwnersBody(o);
  }

  // Parsing fills the context as well as the owners, so both are new for a call and nothing one
  // body left behind can change how the next is judged.
  std::string Parse(const std::string &body) {
    ChangeContext ctx = ctx_;
    Owners out;
    return ParseOwnersFor(body, &ctx, &out);
  }

  ChangeContext ctx_;
};

// body with its first from replaced by to.
std::string Edited(std::string body, const std::string &from, const std::string &to) {
  const size_t at = body.find(from);
  if (at == std::string::npos) return "(no " + from + " in the body)";
  return body.replace(at, from.size(), to);
}

// The line that begins with start, with its newline.
std::string LineOf(const std::string &body, const std::string &start) {
  // The newline in the search ties the match to the beginning of a line; adding 1 steps over it.
  const size_t at = body.find("\n" + start) + 1;
  return body.substr(at, body.find('\n', at) - at + 1);
}

// The linked path line of view linked to file, with its newline.
std::string PathLine(const std::string &view, const std::string &file) {
  // The writer itself makes the line, so the hashes and their layout are not repeated in the test.
  Owners o;
  o.paths = {LinkOf(view, file)};
  const std::string body = OwnersBody(o);
  // "\npaths 1\n" is 9 characters long, and the line after it is 34: two hashes of 16 digits, a
  // blank and a newline.
  return body.substr(body.find("\npaths 1\n") + 9, 34);
}

// The number of the line of body that holds its first text.
size_t LineNumber(const std::string &body, const std::string &text) {
  // The newlines before the match, plus one. text must occur in body, or the range would run past
  // its end.
  return static_cast<size_t>(std::count(body.begin(), body.begin() + body.find(text), '\n')) + 1;
}

// body with a line after its end that makes it size bytes: a count the
// body's size allows is then refused by its bound alone, before the reader
// gets there.
std::string Padded(std::string body, size_t size) {
  body.reserve(size);
  // size must be greater than body.size(), or the unsigned subtraction wraps. Padding to 100001 *
  // 8 bytes makes the size check allow exactly 100001 entries, which leaves the bound of 100000 to
  // refuse them. The 68000034 bytes used for the paths exceed the 64 MiB file limit, but that
  // limit applies when a file is read, not to a body in memory.
  body.append(size - body.size() - 1, 'x');
  body += '\n';
  return body;
}

TEST_F(OwnersText, TheWritersBodyIsRead) {
  ChangeContext ctx = ctx_;
  Owners out;
  ASSERT_EQ(ParseOwnersFor(Genuine(), &ctx, &out), "");
  EXPECT_EQ(out.entries.size(), 3u);
  EXPECT_EQ(out.paths.size(), 4u);
  ASSERT_EQ(out.shared.count("/view/lib/x.so"), 1u);
  EXPECT_EQ(out.shared["/view/lib/x.so"][1].entry, "b-1.0");
  // Positions count from 0, so the third entry is at 2.
  EXPECT_EQ(ctx.old_at.at("c-1.0"), 2u);
}

// Every number the writer writes is read back: a card type up to UINT32_MAX
// (ten digits).
TEST_F(OwnersText, TheLargestCardTypeIsReadBack) {
  // 0 is the one number that may begin with a zero; the next two lie on either side of the step
  // from nine digits to ten, and the last is UINT32_MAX.
  for (const uint32_t card : {0u, 999999999u, 1000000000u, 4294967295u}) {
    SCOPED_TRACE(card);
    ChangeContext ctx;
    ASSERT_TRUE(ReadChangeContext(nullptr, 3, card, &ctx));
    Owners out;
    const std::string body = Genuine(ctx.setting);
    // Checks the written text by itself, so that a writer and a reader agreeing on some other form
    // of the number would not pass.
    ASSERT_NE(body.find("\ncard " + std::to_string(card) + "\n"), std::string::npos) << body;
    EXPECT_EQ(ParseOwnersFor(body, &ctx, &out), "");
    EXPECT_EQ(out.setting.card_type, card);
  }
}

TEST_F(OwnersText, EachMalformedBodyIsRefusedWithItsLineAndRule) {
  const std::string g = Genuine();
  // Path lines hold hashes, not names, so the shared line is the one that begins with this view
  // path.
  const std::string shared = LineOf(g, "/view/lib/x.so ");
  const std::string a_x = File("a-1.0", "/lib/x.so"), b_x = File("b-1.0", "/lib/x.so");
  const std::string c_x = File("c-1.0", "/lib/x.so");
  // The first path line and the second, swapped.
  const size_t paths = g.find("paths 4\n") + 8;
  std::string swapped = g;
  swapped.replace(paths, 68, g.substr(paths + 34, 34) + g.substr(paths, 34));
  // /view/lib/x.so linked to b's file too, its two lines in order.
  const std::string a_link = PathLine("/view/lib/x.so", a_x), b_link = PathLine("/view/lib/x.so", b_x);
  // Both lines have the same view hash, so they belong next to each other among the sorted paths.
  // Text order equals number order for lowercase hex of fixed width, so min and max put them in
  // the order the reader wants, and the check for a repeated view hash refuses the second line.
  const std::string linked_twice =
      Edited(Edited(g, "paths 4\n", "paths 5\n"), a_link, std::min(a_link, b_link) + std::max(a_link, b_link));
  // A count of linked paths just beyond what the body's size allows.
  const std::string paths_beyond = "paths " + std::to_string(g.size() / 34 + 2) + "\n";
  // Rows below change one place in this line: offset 0 is the first digit of the view hash, 16 the
  // blank, and 17 the first digit of the link hash.
  const std::string first_path = g.substr(paths, 34);
  struct Row {
    const char *name;
    std::string body;
    // The whole text the parser returns, line number included.
    std::string why;
  };
  const Row rows[] = {
      {"an earlier version", Edited(g, "view-owners 3", "view-owners 2"),
       "line 1: not a view-owners file of this version"},
      {"another view root", Edited(g, "base /view\n", "base /elsewhere\n"),
       "line 5: made for another view root, card type or card instances"},
      {"another card type", Edited(g, "card 1\n", "card 2\n"),
       "line 5: made for another view root, card type or card instances"},
      {"other card instances", Edited(g, "instances 0\n", "instances 1\n"),
       "line 5: made for another view root, card type or card instances"},
      {"an escape above a byte", Edited(g, "base /view\n", "base /vie\\400\n"), "line 2: no view root"},
      {"a raw blank in the view root", Edited(g, "base /view\n", "base /vi ew\n"), "line 2: no view root"},
      {"a card type above 32 bits", Edited(g, "card 1\n", "card 4294967296\n"), "line 3: no card type"},
      {"a card type with a leading zero", Edited(g, "card 1\n", "card 01\n"), "line 3: no card type"},
      {"a card instances flag of 2", Edited(g, "instances 0\n", "instances 2\n"), "line 4: no card instances flag"},
      {"no card instances list", Edited(g, "\nlist \n", "\nlists\n"), "line 5: no card instances list"},
      {"more entries than the file holds", Edited(g, "entries 3\n", "entries 99999\n"),
       "line 6: no count of entries, or more than the file holds"},
      {"a count of entries over the bound", Padded(Edited(g, "entries 3\n", "entries 100001\n"), 100001 * 8),
       "line 6: no count of entries, or more than the file holds"},
      {"a count of entries with a leading zero", Edited(g, "entries 3\n", "entries 03\n"),
       "line 6: no count of entries, or more than the file holds"},
      {"an entry twice", Edited(g, "entry c-1.0 ", "entry a-1.0 "), "line 9: an entry named twice"},
      {"an entry that climbs", Edited(g, "entry c-1.0 ", "entry .. "), "line 9: an entry that is no directory name"},
      {"an entry without its stamp", Edited(g, LineOf(g, "entry b-1.0"), "entry b-1.0\n"),
       "line 8: not an entry with its stamp"},
      {"an entry line with a tab", Edited(g, "entry b-1.0 ", "entry\tb-1.0 "), "line 8: not an entry with its stamp"},
      {"an entry line with two blanks", Edited(g, "entry b-1.0 ", "entry  b-1.0 "),
       "line 8: not an entry with its stamp"},
      {"a raw control byte", Edited(g, "entry b-1.0 ", "entry b-1.\x01 "), "line 8: not an entry with its stamp"},
      {"an entry line with another key", Edited(g, "entry b-1.0 ", "entri b-1.0 "),
       "line 8: not an entry with its stamp"},
      {"a stamp with an escape the writer never makes", Edited(g, "entry b-1.0 b\\040", "entry b-1.0 \\142\\040"),
       "line 8: not an entry with its stamp"},
      {"fewer entries than counted", g.substr(0, g.find("entry c-1.0")), "line 9: not an entry with its stamp"},
      {"linked paths out of order", swapped, "line 12: linked paths out of order, or one twice"},
      {"a linked path twice", Edited(Edited(g, "paths 4\n", "paths 5\n"), first_path, first_path + first_path),
       "line 12: linked paths out of order, or one twice"},
      {"a view path linked twice", linked_twice,
       "line " + std::to_string(LineNumber(linked_twice, std::max(a_link, b_link))) + ": a view path linked twice"},
      {"a count of linked paths over the bound",
       Padded(Edited(g, "paths 4\n", "paths 2000001\n"), size_t{2000001} * 34),
       "line 10: no count of linked paths, or more than the file holds"},
      {"more linked paths than the file holds", Edited(g, "paths 4\n", paths_beyond),
       "line 10: no count of linked paths, or more than the file holds"},
      {"a count of linked paths with a sign", Edited(g, "paths 4\n", "paths +4\n"),
       "line 10: no count of linked paths, or more than the file holds"},
      {"a path hash cut", Edited(g, g.substr(paths, 34), g.substr(paths, 30) + "\n"),
       "line 11: not a linked path's two hashes"},
      {"a view hash with a digit beyond f", Edited(g, first_path, "g" + first_path.substr(1)),
       "line 11: not a linked path's two hashes"},
      {"a link hash with a capital digit",
       Edited(g, first_path, first_path.substr(0, 17) + "A" + first_path.substr(18)),
       "line 11: not a linked path's two hashes"},
      {"a path line with a tab", Edited(g, first_path, first_path.substr(0, 16) + "\t" + first_path.substr(17)),
       "line 11: not a linked path's two hashes"},
      {"fewer linked paths than counted", g.substr(0, paths + 68), "line 13: not a linked path's two hashes"},
      {"a count of shared paths over the bound", Edited(g, "shared 1\n", "shared 500001\n"),
       "line 15: no count of shared paths"},
      {"a count of shared paths with a leading zero", Edited(g, "shared 1\n", "shared 01\n"),
       "line 15: no count of shared paths"},
      {"a view path with an escape the writer never makes", Edited(g, "/view/lib/x.so ", "/view/lib/\\170.so "),
       "line 16: a view path the writer never writes"},
      {"a holder with an escape the writer never makes", Edited(g, " b-1.0 " + b_x, " b-1.\\060 " + b_x),
       "line 16: a holder the writer never writes"},
      {"a holder's file with an escape the writer never makes",
       Edited(g, " b-1.0 " + b_x, " b-1.0 " + Edited(b_x, "/lib/", "/li\\142/")),
       "line 16: a holder the writer never writes"},
      {"a view path twice", Edited(Edited(g, "shared 1\n", "shared 2\n"), shared, shared + shared),
       "line 17: a view path twice"},
      {"a holder that is no entry", Edited(g, " b-1.0 " + b_x, " d-1.0 " + File("d-1.0", "/lib/x.so")),
       "line 16: a holder that is no entry"},
      {"holders out of order", Edited(g, shared, "/view/lib/x.so b-1.0 " + b_x + " a-1.0 " + a_x + "\n"),
       "line 16: a holder twice, or out of load-path order"},
      {"a holder twice", Edited(g, shared, "/view/lib/x.so a-1.0 " + a_x + " a-1.0 " + a_x + "\n"),
       "line 16: a holder twice, or out of load-path order"},
      {"a holder's file placed elsewhere", Edited(g, " b-1.0 " + b_x, " b-1.0 " + File("b-1.0", "/lib/y.so")),
       "line 16: a holder's file that its entry's rule does not place at this view path"},
      {"a holder's file that climbs", Edited(g, " b-1.0 " + b_x, " b-1.0 " + File("b-1.0", "/../a-1.0/lib/x.so")),
       "line 16: a holder's file that its entry's rule does not place at this view path"},
      {"a holder's file that is relative", Edited(g, " b-1.0 " + b_x, " b-1.0 " + b_x.substr(1)),
       "line 16: a holder's file that its entry's rule does not place at this view path"},
      // The rule alone would place it: the entry's name stands in its path.
      {"a holder's file in another entry's directory",
       Edited(g, " b-1.0 " + b_x, " b-1.0 " + File("c-1.0", "/b-1.0/lib/x.so")),
       "line 16: a holder's file that its entry's rule does not place at this view path"},
      {"a shared path linked elsewhere",
       Edited(g, shared, "/view/lib/x.so b-1.0 " + b_x + " c-1.0 " + File("c-1.0", "/lib/x.so") + "\n"),
       "line 16: a shared view path not linked to its first holder's file"},
      {"a shared line ending in a blank", Edited(g, shared, shared.substr(0, shared.size() - 1) + " \n"),
       "line 16: not a view path with two or more holders and their files"},
      {"one holder alone", Edited(g, shared, "/view/lib/x.so a-1.0 " + a_x + "\n"),
       "line 16: not a view path with two or more holders and their files"},
      {"a shared line with an even number of words",
       Edited(g, shared, shared.substr(0, shared.size() - 1) + " c-1.0\n"),
       "line 16: not a view path with two or more holders and their files"},
      {"more holders than entries",
       Edited(g, shared, "/view/lib/x.so a-1.0 " + a_x + " b-1.0 " + b_x + " c-1.0 " + c_x + " a-1.0 " + a_x + "\n"),
       "line 16: not a view path with two or more holders and their files"},
      {"fewer shared paths than counted", Edited(g.substr(0, g.size() - 4), "shared 1\n", "shared 2\n"),
       "line 17: fewer shared paths than counted"},
      {"cut short", g.substr(0, g.size() - 4), "line 17: no end line"},
      {"more after the end", g + "end\n", "line 18: more after the end line"},
  };
  // The unedited body must pass first, or the refusals below would prove nothing about their
  // edits.
  EXPECT_EQ(Parse(g), "");
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    // EXPECT lets the remaining rows run after a mismatch. The printed body is limited to 4096
    // bytes because the padded ones reach tens of megabytes.
    EXPECT_EQ(Parse(row.body), row.why) << row.body.substr(0, 4096);
  }
}

}  // namespace
}  // namespace inst::ldpath
