/*
 * Drives the sync library through Qt Test, one slot per behaviour, each data-driven slot fed by
 * its _data twin. Small helpers build fixtures: element trees from XML text, value trees from uid
 * and value lists, journal rows holding a single "k" parameter, and big-endian byte strings for
 * storage files. Fake links and recording contexts stand in for the connection side and the row
 * hooks, so tests can count sync requests, disconnects and processed rows. A fixed clock driven by
 * the shared fixed_usecs makes row indexes predictable; each test that installs it sets
 * fixed_usecs before adding rows.
 */
#include <QtTest>

#include <QDataStream>
#include <QDomDocument>
#include <QFile>
#include <QTemporaryDir>

#include <cstring>
#include <vector>

#include "support/messagecapture.h"
#include "sync/element.h"
#include "sync/objects.h"
#include "sync/parammap.h"
#include "sync/storage.h"
#include "sync/synclog.h"

using Sync::Element;
using Sync::OV;

// These declarations let QTest::addColumn and QFETCH carry the library's own types and enums as
// test data.
Q_DECLARE_METATYPE(Sync::Element)
Q_DECLARE_METATYPE(Sync::OV)
Q_DECLARE_METATYPE(Sync::OVTreeSyncMode)
Q_DECLARE_METATYPE(Sync::LogLine::Type)
Q_DECLARE_METATYPE(QtMsgType)

namespace {

// An element tree from XML text (attribute values and text taken as Latin-1).
void CopyDom(const QDomElement& from, Element& to) {
  const QDomNamedNodeMap attrs = from.attributes();
  for (int i = 0; i < attrs.count(); ++i) {
    const QDomAttr a = attrs.item(i).toAttr();
    to.AddAttribute(a.name().toLatin1(), a.value().toLatin1());
  }
  // Child elements are copied depth first, and text nodes are appended in document order, so text
  // split around children arrives as one run.
  for (QDomNode n = from.firstChild(); !n.isNull(); n = n.nextSibling()) {
    if (n.isElement()) {
      CopyDom(n.toElement(), to.AddChild(n.toElement().tagName().toLatin1()));
    } else if (n.isText()) {
      to.AppendText(n.toText().data().toLatin1());
    }
  }
}

// A fixture that does not parse aborts the whole run through qFatal rather than failing one test.
// The root tag becomes the element's name, and CopyDom then fills in its attributes, children and
// text.
Element FromXml(const QString& xml) {
  QDomDocument doc;
  if (!doc.setContent(xml)) qFatal("bad fixture: %s", qPrintable(xml));
  Element e(doc.documentElement().tagName().toLatin1());
  CopyDom(doc.documentElement(), e);
  return e;
}

// Tree fixtures.
OV Node(const QByteArray& uid, const QList<QPair<QByteArray, QByteArray>>& values = {},
        const QList<OV>& children = {}) {
  // Values are set in list order, so a later duplicate key overwrites an earlier one; children are
  // appended in the order given.
  OV ov(uid);
  for (const auto& v : values) ov.values.Set(v.first, v.second);
  for (const OV& c : children) ov.AddChildren(c);
  return ov;
}

// The root uid is "root", the same uid a freshly added tree starts with, so fixtures compare equal
// to a tree's own value.
OV Root(const QList<QPair<QByteArray, QByteArray>>& values = {}, const QList<OV>& children = {}) {
  return Node("root", values, children);
}

// The elements appended by a diff, as text (wrapped in a "d" element).
QByteArray DiffText(const OV& value, const OV& ref, bool* changed = nullptr) {
  // OVRecurcive appends the difference between value and ref under d and reports whether it
  // appended anything. The result is d's plain dump, for example "<d/>" when the two trees are
  // equal.
  Element d("d");
  const bool c = Sync::OVRecurcive(value, ref, d);
  if (changed) *changed = c;
  return d.Dump(false);
}

// Records what the connection side of a context would be asked.
class FakeLink : public Sync::ConnectionLink {
 public:
  // Both overrides only count calls, so a test can check how many sync steps or disconnects the
  // context asked for.
  void Sync() override { ++sync_calls; }
  void Disconnect() override { ++disconnect_calls; }
  int sync_calls = 0;
  int disconnect_calls = 0;
};

class RecordingContext : public Sync::Context {
 public:
  using Sync::Context::Context;
  // Each processed row is recorded as "journal/peer/k", where k is the single parameter that Row()
  // sets.
  void ProcessJournalRow(const QByteArray& journal_uid, const Sync::Id& peer_id,
                         const Sync::ParamMap& param_map) override {
    processed.append(journal_uid + "/" + peer_id + "/" + param_map.value("k"));
  }
  QList<QByteArray> processed;
};

// Records the index each received row is handed over with.
class IdxContext : public Sync::Context {
 public:
  using Sync::Context::Context;
  // Rows reach this override together with their index, recorded as "journal/peer/idx=k".
  // plain_calls counts calls to the index-less hook, which stays at zero while this one is taken.
  void ProcessJournalRowIdx(const QByteArray& journal_uid, const Sync::Id& peer_id, const QByteArray& idx,
                            const Sync::ParamMap& param_map) override {
    processed.append(journal_uid + "/" + peer_id + "/" + idx + "=" + param_map.value("k"));
  }
  void ProcessJournalRow(const QByteArray&, const Sync::Id&, const Sync::ParamMap&) override {
    ++plain_calls;
  }
  QList<QByteArray> processed;
  int plain_calls = 0;
};

// A memory storage that counts writes.
class CountingStorage : public Sync::MemStorage {
 public:
  // Every call is counted, refused ones included, and the base store is skipped while fail is set.
  bool Store(const QByteArray& object, const QByteArray& name, const QByteArray& value) override {
    ++stores;
    return !fail && MemStorage::Store(object, name, value);
  }
  int stores = 0;
  bool fail = false;  // refuses every write while set
};

// Shared by every test that installs FixedClock. A journal reads it at each row it adds, so
// assigning it between AddRow calls moves the clock.
qint64 fixed_usecs = 0;
qint64 FixedClock() {
  return fixed_usecs;
}

// A parameter map with the single key "k", used as a journal row throughout.
Sync::ParamMap Row(const QByteArray& k) {
  Sync::ParamMap p;
  p.Set("k", k);
  return p;
}

// Row indexes in journal order, for comparing against expected lists.
QList<QByteArray> Idxs(const Sync::Journal& j) {
  QList<QByteArray> out;
  for (const auto& r : j.row_list) out.append(r.idx);
  return out;
}

// Big-endian writer for hand-built storage files.
class Bytes {
 public:
  // Appends one byte; every writer returns the object so that calls can be chained.
  Bytes& u8(quint8 v) {
    data.append(char(v));
    return *this;
  }
  Bytes& u32(quint32 v) {
    // Most significant byte first, e.g. 2 becomes 00 00 00 02.
    for (int s = 24; s >= 0; s -= 8) data.append(char((v >> s) & 0xff));
    return *this;
  }
  Bytes& str(const QString& s) {
    // A byte length of two per UTF-16 unit, then each unit high byte first; "j1" gives a length of
    // 4 and then four bytes.
    u32(quint32(s.size() * 2));
    for (QChar c : s) u8(quint8(c.unicode() >> 8)).u8(quint8(c.unicode() & 0xff));
    return *this;
  }
  // A 32-bit tag followed by one zero byte, written ahead of each value in the hand-built files.
  Bytes& type(quint32 t) { return u32(t).u8(0); }
  QByteArray data;
};

}  // namespace

// Slots run in declaration order, and each _data slot supplies the rows for the slot that follows
// it.
class TestSyncModel : public QObject {
  Q_OBJECT
 private slots:
  // Elements
  void dump_data();
  void dump();
  void childQueries();
  void copiesKeepParentLinks();
  void intAttribute_data();
  void intAttribute();
  void uint64Attribute_data();
  void uint64Attribute();
  void base64_data();
  void base64();
  void decode64Tolerant_data();
  void decode64Tolerant();
  void xmlToString();

  // Param maps
  void paramMapDumpLoad();

  // Journals
  void rowIndexFormat_data();
  void rowIndexFormat();
  void rowIndexesNeverRepeat();
  void journalSurvivesReopenWithFileStorage();
  void journalInMemoryDoesNotSurvive();
  void journalWritesAreCoalesced();
  void failedJournalWriteIsRetried();
  void storedRowIsWrittenOrNotKept();
  void removeAcknowledged();
  void unparseableUnsyncedData();
  void unsyncedDataWrittenByDom();
  void lastIdxSet_data();
  void lastIdxSet();
  void lastIdxSetPersists();
  void journalRowHookGetsIdx();

  // Context
  void addObjectKinds();
  void changesRunSyncStep();
  void onConnectedResets();
  void destructorDisconnects();

  // Value trees
  void treeDiff_data();
  void treeDiff();
  void treeMerge_data();
  void treeMerge();
  void diffThenMergeRebuildsTree_data();
  void diffThenMergeRebuildsTree();
  void deepReceivedTreeIsCut();

  // Requests and transfers
  void queryIds();
  void transferState_data();
  void transferState();

  // Storages
  void memStorage();
  void fileStorageGet();
  void fileStorageLayout();
  void fileStorageDamaged_data();
  void fileStorageDamaged();
  void fileStorageTruncatedAnywhere();
  void fileStorageUnwritable();

  // Log
  void logChannels_data();
  void logChannels();
};

// ---------------------------------------------------------------------------------------------
// Elements

void TestSyncModel::dump_data() {
  QTest::addColumn<Element>("element");
  QTest::addColumn<QByteArray>("plain");
  QTest::addColumn<QByteArray>("trace");

  // An element with no attributes, children or text is written self-closing in both forms.
  QTest::newRow("empty") << Element("ka") << QByteArray("<ka/>") << QByteArray("<ka/>");

  Element p("p");
  p.AddAttribute("v", "1");
  p.AddAttribute("n", "a");
  QTest::newRow("attributes only: self-closing, name order")
      << p << QByteArray("<p n=\"a\" v=\"1\"/>") << QByteArray("<p n=\"a\" v=\"1\"/>");

  Element order("o");
  order.AddAttribute("b", "1");
  // The attribute order is byte-wise, so "B" comes before "a" and the high byte 0xe9 sorts last.
  order.AddAttribute("\xe9", "2");
  order.AddAttribute("B", "3");
  order.AddAttribute("a", "4");
  QTest::newRow("byte-wise attribute order") << order << QByteArray("<o B=\"3\" a=\"4\" b=\"1\" \xe9=\"2\"/>")
                                             << QByteArray("<o B=\"3\" a=\"4\" b=\"1\" \xe9=\"2\"/>");

  // A strict reader at the other end drops the connection on characters XML does not admit.
  Element forbidden("f");
  // An explicit length of 15 keeps the bytes exactly as listed. The expected output shows the
  // control byte and the two three-byte sequences before 3 and 4 each turned into a single '?',
  // while the sequence after 4 and the tab (as &#9;) survive.
  forbidden.AddAttribute("a", QByteArray("1\x01"
                                         "2\xef\xbf\xbe"
                                         "3\xef\xbf\xbf"
                                         "4\xef\xbf\xbd\t",
                                         15));
  // The length of 9 keeps the leading NUL. In the trace form the skipped count is 9, the raw byte
  // count before any replacement.
  forbidden.SetText(QByteArray("\x00x\x1f\xef\xbf\xbf\xef\xbf\n", 9));
  QTest::newRow("characters XML forbids become ?")
      << forbidden << QByteArray("<f a=\"1?2?3?4\xef\xbf\xbd&#9;\">?x??\xef\xbf\n</f>")
      << QByteArray("<f a=\"1?2?3?4\xef\xbf\xbd&#9;\">...skipped [9]...</f>");

  Element replaced("r");
  replaced.AddAttribute("x", "old");
  replaced.AddAttribute("x", "new");
  QTest::newRow("attribute replaced")
      << replaced << QByteArray("<r x=\"new\"/>") << QByteArray("<r x=\"new\"/>");

  Element esc("e");
  // Inside attributes the quote, ampersand, tab, newline, carriage return and angle brackets are
  // escaped, while the apostrophe is written as is.
  esc.AddAttribute("v", "q\"a&t\tl\nc\r<>'");
  QTest::newRow("attribute escaping")
      << esc << QByteArray("<e v=\"q&quot;a&amp;t&#9;l&#10;c&#13;&lt;&gt;'\"/>")
      << QByteArray("<e v=\"q&quot;a&amp;t&#9;l&#10;c&#13;&lt;&gt;'\"/>");

  Element text("t");
  // In text only &, < and > are escaped, and tab, newline and carriage return pass through. The
  // trace form replaces the 13 bytes with a count.
  text.SetText("q\"a&t\tl\nc\r<>'");
  QTest::newRow("text escaping") << text << QByteArray("<t>q\"a&amp;t\tl\nc\r&lt;&gt;'</t>")
                                 << QByteArray("<t>...skipped [13]...</t>");

  Element five("content");
  five.SetText("abcde");
  QTest::newRow("trace skips text") << five << QByteArray("<content>abcde</content>")
                                    << QByteArray("<content>...skipped [5]...</content>");

  // The two text runs join into "text", and the dump writes it after all children whatever order
  // the calls came in. In the trace form it counts 4 bytes.
  Element mixed("a");
  mixed.AppendText("te");
  mixed.AddChild("b").AddAttribute("k", "1");
  mixed.AppendText("xt");
  mixed.AddChild("c");
  QTest::newRow("text after all children") << mixed << QByteArray("<a><b k=\"1\"/><c/>text</a>")
                                           << QByteArray("<a><b k=\"1\"/><c/>...skipped [4]...</a>");

  Element msg("sync_request");
  msg.AddAttribute("uid", "cash_events");
  msg.AddAttribute("type", "journal");
  msg.AddAttribute("idx", "1700000000123");
  // AddChild returns a reference to the new child, so grandchildren can be added through r; the
  // second p has a name but no value.
  Element& r = msg.AddChild("r", {{"idx", "17000000001"}});
  r.AddChild("p", {{"n", "amount"}, {"v", "100"}});
  r.AddChild("p", {{"n", "note"}});
  QTest::newRow("message") << msg
                           << QByteArray(
                                  "<sync_request idx=\"1700000000123\" type=\"journal\" "
                                  "uid=\"cash_events\"><r idx=\"17000000001\">"
                                  "<p n=\"amount\" v=\"100\"/><p n=\"note\"/></r></sync_request>")
                           << QByteArray(
                                  "<sync_request idx=\"1700000000123\" type=\"journal\" "
                                  "uid=\"cash_events\"><r idx=\"17000000001\">"
                                  "<p n=\"amount\" v=\"100\"/><p n=\"note\"/></r></sync_request>");
}

void TestSyncModel::dump() {
  QFETCH(Element, element);
  QFETCH(QByteArray, plain);
  QFETCH(QByteArray, trace);
  // Dump(true) is the trace form, which keeps markup but hides text behind its byte length.
  QCOMPARE(element.Dump(false), plain);
  QCOMPARE(element.Dump(true), trace);
  QByteArray out("prefix");
  // DumpTo appends to what the buffer already holds rather than replacing it.
  element.DumpTo(out, false);
  QCOMPARE(out, QByteArray("prefix") + plain);
}

void TestSyncModel::childQueries() {
  Element root("root");
  root.AddChild("p", {{"n", "1"}});
  root.AddChild("q");
  root.AddChild("p", {{"n", "2"}});
  root.AddChild("p", {{"n", "3"}});

  // GetChild(i) counts every child whatever its name; indexes outside 0..3 give nullptr.
  QCOMPARE(root.ChildCount(), 4);
  QCOMPARE(root.GetChild(1)->GetName(), QByteArray("q"));
  QVERIFY(root.GetChild(4) == nullptr);
  QVERIFY(root.GetChild(-1) == nullptr);
  // GetChild(name, n) counts only children with that name, so "p" at 1 skips the "q" and finds
  // n="2".
  QCOMPARE(root.GetChild("p", 1)->GetAttribute("n"), QByteArray("2"));
  QCOMPARE(root.GetChild("p", 2)->GetAttribute("n"), QByteArray("3"));
  QVERIFY(root.GetChild("p", 3) == nullptr);
  QVERIFY(root.GetChild("none") == nullptr);
  QCOMPARE(root.GetChilds("p").size(), 3);
  QCOMPARE(root.GetChilds().size(), 4);
  QCOMPARE(root.GetChild(0)->GetParent(), &root);
  QVERIFY(root.GetParent() == nullptr);
  QVERIFY(!root.GetChild(0)->HasAttribute("v"));
  // A missing attribute reads as an empty array, so HasAttribute is the only way to tell it from
  // an empty value.
  QCOMPARE(root.GetChild(0)->GetAttribute("v"), QByteArray());

  root.RemoveLastChild();
  QCOMPARE(root.Dump(), QByteArray("<root><p n=\"1\"/><q/><p n=\"2\"/></root>"));
  Element empty("e");
  empty.RemoveLastChild();  // nothing to remove: no effect
  QCOMPARE(empty.Dump(), QByteArray("<e/>"));

  // Clear resets the name as well as the children and attributes.
  root.Clear();
  QCOMPARE(root.GetName(), QByteArray());
  QCOMPARE(root.ChildCount(), 0);
  QVERIFY(root.GetAttributes().isEmpty());
}

void TestSyncModel::copiesKeepParentLinks() {
  // An open chain as the parser keeps it: the deepest element's parent links must stay valid
  // while siblings are appended at every level.
  Element root("root");
  Element* open = &root;
  // A hundred siblings are added at each of five levels before the next level opens, and the chain
  // then continues from the new "open" child.
  for (int depth = 0; depth < 5; ++depth) {
    for (int i = 0; i < 100; ++i) open->AddChild("sibling");
    open = &open->AddChild("open");
  }
  int depth = 0;
  // The walk from the deepest element checks, at every level, that each element is its parent's
  // last child, and that it climbs exactly five levels to the parentless root.
  for (Element* e = open; e->GetParent(); e = e->GetParent()) {
    QCOMPARE(e->GetParent()->GetChild(e->GetParent()->ChildCount() - 1), e);
    ++depth;
  }
  QCOMPARE(depth, 5);

  // A copy links its children to itself, not to the original.
  Element copy(root);
  Element* c = copy.GetChild("open");
  QCOMPARE(c->GetParent(), &copy);
  QCOMPARE(c->GetChild("open")->GetParent(), c);
  QVERIFY(copy.GetParent() == nullptr);
  QCOMPARE(copy.Dump(), root.Dump());

  // Assigning a descendant to its ancestor.
  Element tree = FromXml("<a><b x='1'><c/></b></a>");
  // The right-hand side is a child of tree itself, so the assignment has to take the subtree
  // before tree's own children are dropped; the check is that the result dumps as the former child
  // and links to the new parent.
  tree = *tree.GetChild("b");
  QCOMPARE(tree.Dump(), QByteArray("<b x=\"1\"><c/></b>"));
  QCOMPARE(tree.GetChild(0)->GetParent(), &tree);

  // Moving keeps links too.
  Element moved(std::move(copy));
  QCOMPARE(moved.GetChild("open")->GetParent(), &moved);
}

void TestSyncModel::intAttribute_data() {
  QTest::addColumn<QByteArray>("value");
  QTest::addColumn<bool>("present");
  QTest::addColumn<int>("expected");
  // The value is read as a leading signed decimal number; trailing bytes are ignored and no digits
  // give 0.
  QTest::newRow("digits then letters") << QByteArray("12abc") << true << 12;
  QTest::newRow("absent") << QByteArray() << false << 0;
  QTest::newRow("no digits") << QByteArray("abc") << true << 0;
  QTest::newRow("empty") << QByteArray("") << true << 0;
  QTest::newRow("blanks and minus") << QByteArray("  -7") << true << -7;
  QTest::newRow("plus") << QByteArray("+5x") << true << 5;
  QTest::newRow("sign only") << QByteArray("-") << true << 0;
  // A blank between the sign and the digits stops the parse, so the result is 0 rather than 5.
  QTest::newRow("blank after sign") << QByteArray("- 5") << true << 0;
  // Values beyond the int range clamp to the nearest bound rather than wrapping.
  QTest::newRow("too large is clamped") << QByteArray("99999999999") << true << 2147483647;
  QTest::newRow("too small is clamped") << QByteArray("-99999999999") << true << int(-2147483647 - 1);
  QTest::newRow("int min") << QByteArray("-2147483648") << true << int(-2147483647 - 1);
}

void TestSyncModel::intAttribute() {
  QFETCH(QByteArray, value);
  QFETCH(bool, present);
  QFETCH(int, expected);
  Element e("e");
  if (present) e.AddAttribute("a", value);
  // A missing attribute reads as 0, the same as one with no digits.
  QCOMPARE(e.GetIntAttribute("a"), expected);
}

void TestSyncModel::uint64Attribute_data() {
  QTest::addColumn<QByteArray>("value");
  QTest::addColumn<bool>("present");
  QTest::addColumn<quint64>("expected");
  QTest::newRow("plain") << QByteArray("130") << true << quint64(130);
  QTest::newRow("digits then other") << QByteArray("63x") << true << quint64(63);
  QTest::newRow("no digits") << QByteArray("x") << true << quint64(0);
  QTest::newRow("max") << QByteArray("18446744073709551615") << true << quint64(18446744073709551615ull);
  QTest::newRow("overflow clamps") << QByteArray("99999999999999999999999") << true
                                   << quint64(18446744073709551615ull);
  // With the key absent, the output keeps its starting value of 77 and the call returns false.
  QTest::newRow("absent") << QByteArray() << false << quint64(77);
}

void TestSyncModel::uint64Attribute() {
  QFETCH(QByteArray, value);
  QFETCH(bool, present);
  QFETCH(quint64, expected);
  Sync::AttributeMap map;
  if (present) map.insert("size", value);
  quint64 out = 77;
  // The return value tells whether the key exists, not whether it parsed: "x" returns true with 0.
  QCOMPARE(Sync::GetAttributeUint64(map, "size", out), present);
  QCOMPARE(out, expected);
  QCOMPARE(Sync::HasAttribute(map, "size"), present);
  QByteArray text = "untouched";
  QCOMPARE(Sync::GetAttribute(map, "size", text), present);
  // GetAttribute also leaves its output untouched on a miss, as the uint64 reader does.
  QCOMPARE(text, present ? value : QByteArray("untouched"));
}

void TestSyncModel::base64_data() {
  QTest::addColumn<QByteArray>("bytes");
  QTest::addColumn<QByteArray>("text");
  QTest::newRow("empty") << QByteArray() << QByteArray("");
  QTest::newRow("one byte") << QByteArray("f") << QByteArray("Zg==");
  QTest::newRow("two bytes") << QByteArray("fo") << QByteArray("Zm8=");
  QTest::newRow("three bytes") << QByteArray("foo") << QByteArray("Zm9v");
  QTest::newRow("four bytes") << QByteArray("foob") << QByteArray("Zm9vYg==");
  QTest::newRow("five bytes") << QByteArray("fooba") << QByteArray("Zm9vYmE=");
  QTest::newRow("six bytes") << QByteArray("foobar") << QByteArray("Zm9vYmFy");
  QTest::newRow("binary") << QByteArray("\x00\xff\xfe\x80\x3e\x3f", 6) << QByteArray("AP/+gD4/");
}

void TestSyncModel::base64() {
  QFETCH(QByteArray, bytes);
  QFETCH(QByteArray, text);

  // The raw form with exactly the room the contract asks for, guarded on both sides.
  const size_t room = (size_t(bytes.size()) + 2) / 3 * 4 + 1;
  // Two guard bytes flank exactly room bytes. For 5 input bytes room is (5+2)/3*4+1 = 9: eight
  // characters and a terminating NUL.
  std::vector<char> out(room + 2, '#');
  Sync::Encode64(bytes.constData(), size_t(bytes.size()), out.data() + 1);
  QCOMPARE(out[0], '#');
  QCOMPARE(out[room + 1], '#');
  QCOMPARE(QByteArray(out.data() + 1), text);

  std::vector<char> decoded(size_t(text.size()) + 16, '#');
  // The starting value 12345 checks that Decode64 sets the size even for empty input.
  size_t decoded_size = 12345;
  Sync::Decode64(text.constData(), decoded.data(), decoded_size);
  QCOMPARE(QByteArray(decoded.data(), int(decoded_size)), bytes);

  // The QByteArray overloads must agree with the raw-buffer forms.
  QCOMPARE(Sync::Encode64(bytes), text);
  QCOMPARE(Sync::Decode64(text), bytes);
}

void TestSyncModel::decode64Tolerant_data() {
  QTest::addColumn<QByteArray>("text");
  QTest::addColumn<QByteArray>("bytes");
  // Bytes outside the alphabet, line breaks and blanks included, are skipped rather than ending
  // the decode.
  QTest::newRow("line breaks and blanks") << QByteArray("Zm9v\r\nYm Fy\n") << QByteArray("foobar");
  QTest::newRow("other characters ignored") << QByteArray("Z*m9v!") << QByteArray("foo");
  // A single trailing character carries fewer than eight bits and adds nothing; two or three
  // unpadded characters still give one or two bytes.
  QTest::newRow("dangling single character") << QByteArray("Zm9vY") << QByteArray("foo");
  QTest::newRow("two characters, no padding") << QByteArray("Zm9vYg") << QByteArray("foob");
  QTest::newRow("three characters, no padding") << QByteArray("Zm9vYmE") << QByteArray("fooba");
  QTest::newRow("padding only") << QByteArray("====") << QByteArray();
  QTest::newRow("single character") << QByteArray("Z") << QByteArray();
}

void TestSyncModel::decode64Tolerant() {
  QFETCH(QByteArray, text);
  QFETCH(QByteArray, bytes);
  // The output buffer is the input length plus spare, which covers the decoded size since decoding
  // never grows the data.
  std::vector<char> out(size_t(text.size()) + 16);
  size_t size = 0;
  Sync::Decode64(text.constData(), out.data(), size);
  QCOMPARE(QByteArray(out.data(), int(size)), bytes);
  QCOMPARE(Sync::Decode64(text), bytes);
}

void TestSyncModel::xmlToString() {
  QDomDocument doc;
  QDomElement rows = doc.createElement("rows");
  QDomElement r = doc.createElement("r");
  r.setAttribute("idx", "1");
  QDomElement p = doc.createElement("p");
  p.setAttribute("n", QString::fromUtf8("имя"));
  p.setAttribute("v", QString::fromLatin1("caf\xe9 \"x\"\n"));
  r.appendChild(p);
  rows.appendChild(r);
  const QByteArray text = Sync::XmlToString(rows);
  // Characters beyond Latin-1 become '?', Latin-1 ones stay single bytes; no indentation.
  QVERIFY2(text.contains("n=\"???\""), text.constData());
  QVERIFY2(text.contains("caf\xe9"), text.constData());
  QVERIFY2(!text.contains("\n "), text.constData());
  QDomDocument back;
  // The text is read back as Latin-1, the same encoding XmlToString writes it in, so the escaped
  // quotes and newline come back intact.
  QVERIFY(back.setContent(QString::fromLatin1(text)));
  QCOMPARE(back.documentElement().firstChildElement("r").firstChildElement("p").attribute("v"),
           QString::fromLatin1("caf\xe9 \"x\"\n"));
}

// ---------------------------------------------------------------------------------------------
// Param maps

void TestSyncModel::paramMapDumpLoad() {
  Sync::ParamMap map;
  map.Set("b", "text");
  map.Set("a", -5);
  map.Set("c", 7u);
  map.SetNull("n");
  map.Set("z", QByteArray("\"<&>\n"));
  Element e("r");
  // Dump writes one "p" child per key in key order, and a null value becomes an "n" attribute with
  // no "v".
  map.Dump(e, "p");
  QCOMPARE(e.Dump(),
           QByteArray("<r><p n=\"a\" v=\"-5\"/><p n=\"b\" v=\"text\"/><p n=\"c\" v=\"7\"/><p n=\"n\"/>"
                      "<p n=\"z\" v=\"&quot;&lt;&amp;&gt;&#10;\"/></r>"));

  e.AddChild("other", {{"n", "ignored"}});
  e.AddChild("p", {{"n", "b"}, {"v", "last wins"}});
  Sync::ParamMap loaded;
  loaded.Set("stale", "x");
  loaded.SetNull("stale_null");
  // Load discards what the map held before, null marks included. It reads only children named "p",
  // and a later "p" with the same name overwrites an earlier one.
  loaded.Load(e, "p");
  QCOMPARE(loaded.keys(), QList<QByteArray>({"a", "b", "c", "n", "z"}));
  QCOMPARE(loaded.value("b"), QByteArray("last wins"));
  QVERIFY(loaded.IsNull("n"));
  QVERIFY(!loaded.IsNull("a"));
  QVERIFY(!loaded.null_values_map.contains("stale_null"));

  // Setting a value clears the key's null mark.
  loaded.Set("n", "now set");
  QVERIFY(!loaded.IsNull("n"));
}

// ---------------------------------------------------------------------------------------------
// Journals

void TestSyncModel::rowIndexFormat_data() {
  QTest::addColumn<qint64>("usecs");
  QTest::addColumn<QByteArray>("idx");
  // The index is the whole seconds followed by the microsecond remainder in decimal without zero
  // padding: 1700000000000042 gives "1700000000" then "42".
  QTest::newRow("no padding of microseconds") << qint64(1700000000000042) << QByteArray("170000000042");
  QTest::newRow("zero microseconds") << qint64(1700000000000000) << QByteArray("17000000000");
  QTest::newRow("six digits") << qint64(1700000000123456) << QByteArray("1700000000123456");
}

void TestSyncModel::rowIndexFormat() {
  QFETCH(qint64, usecs);
  QFETCH(QByteArray, idx);
  QCOMPARE(Sync::Journal::MakeIdx(usecs), idx);

  // The same index must come out of a journal's AddRow once the fixed clock is installed.
  Sync::Context context(Sync::Context::STORAGE_MEMORY, QString());
  Sync::Journal* journal = context.AddJournal("j");
  journal->SetClock(&FixedClock);
  fixed_usecs = usecs;
  journal->AddRow(Row("1"));
  QCOMPARE(journal->row_list.last().idx, idx);
}

void TestSyncModel::rowIndexesNeverRepeat() {
  Sync::Context context(Sync::Context::STORAGE_MEMORY, QString());
  Sync::Journal* journal = context.AddJournal("j");
  journal->SetClock(&FixedClock);

  // Same microsecond: the next free one is taken.
  fixed_usecs = 1700000000999999;
  journal->AddRow(Row("1"));
  journal->AddRow(Row("2"));
  // Batches: the position suffix, on top of distinct clock readings.
  journal->AddRows({Row("3"), Row("4")});
  // A clock set back keeps counting forward.
  fixed_usecs = 1600000000000000;
  journal->AddRow(Row("5"));
  // Traced: the second row at the same microsecond takes 1700000001000000, written "17000000010".
  // The batch rows take the next two microseconds and carry their position within the batch as
  // "-0" and "-1". The row after the clock moves back takes the following microsecond,
  // "17000000013".
  QCOMPARE(Idxs(*journal), QList<QByteArray>({"1700000000999999", "17000000010", "17000000011-0",
                                              "17000000012-1", "17000000013"}));

  // The real clock, many rows in a row: all distinct.
  Sync::Journal* real = context.AddJournal("real");
  QSet<QByteArray> seen;
  // The second argument asks AddRow to skip storage, so this loop measures index uniqueness alone.
  for (int i = 0; i < 2000; ++i) real->AddRow(Row(QByteArray::number(i)), true);
  for (const auto& row : real->row_list) seen.insert(row.idx);
  QCOMPARE(seen.size(), real->row_list.size());
}

void TestSyncModel::journalSurvivesReopenWithFileStorage() {
  QTemporaryDir dir;
  QVERIFY(dir.isValid());
  const QString path = dir.filePath("sync.dat");
  QList<QByteArray> idxs;
  {
    // STORAGE_QVARIANT keeps the objects in the file at path, which the second context reads back.
    Sync::Context context(Sync::Context::STORAGE_QVARIANT, path);
    Sync::Journal* journal = context.AddJournal("cash_events");
    fixed_usecs = 1700000005000000;
    journal->SetClock(&FixedClock);
    QVariantMap row;
    row.insert("amount", 150);
    row.insert("text", QString::fromLatin1("a<b>&\"c\"\n\t\xe9"));
    QVariantMap nested;
    nested.insert("x", 1.5);
    nested.insert("y", "z");
    row.insert("m", nested);
    journal->AddRow(row);
    journal->AddRows({Row("second"), Row(QByteArray("\x01\x00\x7f", 3))});
    idxs = Idxs(*journal);
  }  // destruction writes what is pending
  QVERIFY(QFile::exists(path));
  // The storage file must not be readable or writable by group or others.
  QCOMPARE(QFile::permissions(path) &
               (QFile::ReadGroup | QFile::ReadOther | QFile::WriteGroup | QFile::WriteOther),
           QFile::Permissions());
  {
    Sync::Context context(Sync::Context::STORAGE_QVARIANT, path);
    Sync::Journal* journal = context.AddJournal("cash_events");
    QCOMPARE(Idxs(*journal), idxs);
    const Sync::ParamMap first = journal->row_list.at(0).param_map;
    // A nested map is flattened into keys joined by "_", and the keys come back sorted.
    QCOMPARE(first.keys(), QList<QByteArray>({"amount", "m_x", "m_y", "text"}));
    QCOMPARE(first.value("amount"), QByteArray("150"));
    QCOMPARE(first.value("text"), QByteArray("a<b>&\"c\"\n\t\xe9"));
    QCOMPARE(first.value("m_x"), QByteArray("1.5"));
    QCOMPARE(journal->row_list.at(2).param_map.value("k"), QByteArray("\x01\x00\x7f", 3));

    // A row added after reopening, with the clock behind the stored rows, still sorts after them.
    fixed_usecs = 1600000000000000;
    journal->SetClock(&FixedClock);
    journal->AddRow(Row("after"));
    // The three rows stored at 1700000005000000 took that microsecond and the next two, so the row
    // added after reopening takes the one after them, "17000000053", although the clock reads an
    // earlier time.
    QCOMPARE(journal->row_list.last().idx, QByteArray("17000000053"));
  }
}

void TestSyncModel::journalInMemoryDoesNotSurvive() {
  {
    Sync::Context context(Sync::Context::STORAGE_MEMORY, QString());
    // Memory storage lives and dies with its context, so a new context starts with an empty
    // journal.
    context.AddJournal("j")->AddRow(Row("1"));
  }
  Sync::Context context(Sync::Context::STORAGE_MEMORY, QString());
  QVERIFY(context.AddJournal("j")->row_list.isEmpty());
}

void TestSyncModel::journalWritesAreCoalesced() {
  CountingStorage storage;
  Sync::Context context(&storage);
  Sync::Journal* journal = context.AddJournal("j");
  // AddRow only marks the journal dirty; the write is deferred, so no store has happened yet.
  for (int i = 0; i < 50; ++i) journal->AddRow(Row(QByteArray::number(i)));
  QVERIFY(journal->IsStorageDirty());
  QCOMPARE(storage.stores, 0);
  // One write for the whole burst once the event loop turns.
  QTRY_COMPARE(storage.stores, 1);
  QVERIFY(!journal->IsStorageDirty());
  QByteArray text;
  QVERIFY(storage.Get("j", "unsynced", text));
  QCOMPARE(text.count("<r "), 50);

  // Rows added with skip_storage do not ask for a write.
  journal->AddRow(Row("skipped"), true);
  QVERIFY(!journal->IsStorageDirty());

  // An explicit flush writes at once.
  journal->AddRow(Row("flushed"));
  // The flush writes every row the journal holds, the skipped one included: 50 + 1 + 1 = 52.
  context.FlushStorage();
  QCOMPARE(storage.stores, 2);
  QVERIFY(storage.Get("j", "unsynced", text));
  QCOMPARE(text.count("<r "), 52);
}

void TestSyncModel::storedRowIsWrittenOrNotKept() {
  CountingStorage storage;
  FakeLink link;
  Sync::Context context(&storage);
  context.sync_connection = &link;
  Sync::Journal* journal = context.AddJournal("j");
  // This row waits for the deferred write, and AddRowStored below writes it along with its own.
  journal->AddRow(Row("a"));  // waits for the deferred write
  const int syncs = link.sync_calls;

  // Written before the call returns, together with the row that was waiting; then sent.
  QVERIFY(journal->AddRowStored(Row("b")));
  QCOMPARE(storage.stores, 1);
  QVERIFY(!journal->IsStorageDirty());
  QByteArray text;
  QVERIFY(storage.Get("j", "unsynced", text));
  QCOMPARE(text.count("<r "), 2);
  QCOMPARE(link.sync_calls, syncs + 1);

  // A failed write keeps nothing of the row: neither in the journal nor for the peer.
  storage.fail = true;
  // On a refused write the row is taken back out of row_list, no sync is asked for, and the stored
  // text still holds two rows.
  QVERIFY(!journal->AddRowStored(Row("c")));
  QCOMPARE(journal->row_list.size(), 2);
  QCOMPARE(journal->row_list.last().param_map.value("k"), QByteArray("b"));
  QCOMPARE(link.sync_calls, syncs + 1);
  QVERIFY(!journal->IsStorageDirty());
  QVERIFY(storage.Get("j", "unsynced", text));
  QCOMPARE(text.count("<r "), 2);

  // A row waiting for its write when a stored one fails stays waiting, and is written later.
  journal->AddRow(Row("d"));
  // The failed stored row leaves the earlier pending row d dirty; once writes are allowed again
  // the retry writes a, b and d, three rows, without e.
  QVERIFY(!journal->AddRowStored(Row("e")));
  QVERIFY(journal->IsStorageDirty());
  storage.fail = false;
  QTRY_VERIFY(!journal->IsStorageDirty());
  QVERIFY(storage.Get("j", "unsynced", text));
  QCOMPARE(text.count("<r "), 3);
  QVERIFY(!text.contains("\"e\""));
  context.sync_connection = nullptr;
}

void TestSyncModel::failedJournalWriteIsRetried() {
  // The store refuses writes for a while (a full disk, a file made read-only): the rows stay
  // marked and go to the store on a short timer once it accepts them, without a further row.
  class FailingStorage : public Sync::MemStorage {
   public:
    bool Store(const QByteArray& object, const QByteArray& name, const QByteArray& value) override {
      ++attempts;
      return !failing && MemStorage::Store(object, name, value);
    }
    bool Remove(const QByteArray& object, const QByteArray& name) override {
      ++attempts;
      return !failing && MemStorage::Remove(object, name);
    }
    bool failing = true;
    int attempts = 0;
  } storage;
  Sync::Context context(&storage);
  // A short retry interval lets the default QTRY timeout see several refused attempts.
  context.SetStorageRetry(20);
  Sync::Journal* journal = context.AddJournal("cash");
  journal->AddRow(Row("100"));
  QVERIFY(!context.FlushStorage());
  QVERIFY(journal->IsStorageDirty());
  // Retries happen on their own timer; no further row is added to trigger them.
  QTRY_VERIFY(storage.attempts >= 3);
  QByteArray text;
  QVERIFY(!storage.Get("cash", "unsynced", text));
  storage.failing = false;
  QTRY_VERIFY(!journal->IsStorageDirty());
  QVERIFY(storage.Get("cash", "unsynced", text));
  QCOMPARE(text.count("<r "), 1);
  // Once written, nothing more is tried.
  const int attempts = storage.attempts;
  QTest::qWait(100);
  QCOMPARE(storage.attempts, attempts);

  // An acknowledgement that cannot be written is retried too.
  storage.failing = true;
  // Removing the only row leads to a Remove call on storage; while it is refused the journal stays
  // dirty and the call is retried like a write.
  Sync::IdxSet set{journal->row_list.first().idx};
  QCOMPARE(journal->RemoveAcknowledged(set), 1);
  QVERIFY(journal->IsStorageDirty());
  storage.failing = false;
  QTRY_VERIFY(!journal->IsStorageDirty());
  QVERIFY(!storage.Get("cash", "unsynced", text));
}

void TestSyncModel::removeAcknowledged() {
  Sync::MemStorage storage;
  Sync::Context context(&storage);
  Sync::Journal* journal = context.AddJournal("j");
  journal->AddRows({Row("a"), Row("b"), Row("c")});
  const QList<QByteArray> idx = Idxs(*journal);

  // An acknowledged index that is not at the front takes nothing.
  Sync::IdxSet set{idx[1]};
  QCOMPARE(journal->RemoveAcknowledged(set), 0);
  QCOMPARE(set.size(), size_t(1));

  // Once idx[0] heads the set, the run idx[0], idx[1] goes. The removed indexes are erased from
  // the set, and the storage text is rewritten without them.
  set = {idx[0], idx[1]};
  QCOMPARE(journal->RemoveAcknowledged(set), 2);
  QVERIFY(set.empty());
  QCOMPARE(Idxs(*journal), QList<QByteArray>({idx[2]}));
  QByteArray text;
  QVERIFY(storage.Get("j", "unsynced", text));
  QVERIFY(!text.contains(idx[0]));
  QVERIFY(text.contains(idx[2]));

  // When the last row goes, the journal is synced and its "unsynced" entry is removed from storage
  // rather than written empty.
  set = {idx[2]};
  QCOMPARE(journal->RemoveAcknowledged(set), 1);
  QVERIFY(journal->IsSynced());
  QVERIFY(!storage.Get("j", "unsynced", text));
}

void TestSyncModel::unparseableUnsyncedData() {
  Sync::MemStorage storage;
  // The stored text stops inside an attribute, so parsing fails when the journal loads.
  storage.Store("j", "unsynced", "<rows><r idx=\"1\"><p n=");
  Sync::Context context(&storage);
  // QTest::ignoreMessage also makes the test fail if this warning is not emitted.
  QTest::ignoreMessage(QtWarningMsg, "SyncContext: Failed to parse unsynced data");
  Sync::Journal* journal = context.AddJournal("j");
  QVERIFY(journal->row_list.isEmpty());
  // The stored text stays until the journal writes its rows again.
  QByteArray text;
  QVERIFY(storage.Get("j", "unsynced", text));
  QCOMPARE(text, QByteArray("<rows><r idx=\"1\"><p n="));
}

void TestSyncModel::unsyncedDataWrittenByDom() {
  // Rows as the DOM serialisation writes them (its own attribute order and entities) load too.
  QDomDocument doc;
  QDomElement rows = doc.createElement("rows");
  // Each entry is an index and its parameters; the second row has none, and the third has one with
  // an empty value.
  const QList<QPair<QString, QList<QPair<QString, QString>>>> fixture = {
      {"17000000011-0", {{"amount", "100"}, {"text", QString::fromLatin1("line\nnext\t\"q\" <&> \xe9")}}},
      {"17000000012-1", {}},
      {"17000000013", {{"k", ""}}},
  };
  for (const auto& row : fixture) {
    QDomElement r = doc.createElement("r");
    r.setAttribute("idx", row.first);
    for (const auto& p : row.second) {
      QDomElement e = doc.createElement("p");
      // "v" is set before "n", so the DOM writes attributes in its own order rather than the
      // byte-wise order of Element dumps.
      e.setAttribute("v", p.second);
      e.setAttribute("n", p.first);
      r.appendChild(e);
    }
    rows.appendChild(r);
  }
  Sync::MemStorage storage;
  // XmlToString gives the Latin-1 text the journal expects to find under "unsynced".
  storage.Store("j", "unsynced", Sync::XmlToString(rows));
  Sync::Context context(&storage);
  Sync::Journal* journal = context.AddJournal("j");
  QCOMPARE(Idxs(*journal), QList<QByteArray>({"17000000011-0", "17000000012-1", "17000000013"}));
  QCOMPARE(journal->row_list.at(0).param_map.value("text"), QByteArray("line\nnext\t\"q\" <&> \xe9"));
  QVERIFY(journal->row_list.at(1).param_map.isEmpty());
  QVERIFY(journal->row_list.at(2).param_map.contains("k"));

  // Written back in the journal's own form, the rows read the same.
  journal->Storage();
  Sync::Context reopened(&storage);
  Sync::Journal* again = reopened.AddJournal("j");
  QCOMPARE(Idxs(*again), Idxs(*journal));
  QCOMPARE(again->row_list.at(0).param_map, journal->row_list.at(0).param_map);
}

void TestSyncModel::lastIdxSet_data() {
  QTest::addColumn<QList<QByteArrayList>>("batches");
  QTest::addColumn<QByteArrayList>("processed");
  QTest::addColumn<QByteArray>("stored");

  // Only the indexes of the previous batch filter the next one; a row whose index is in that set
  // is skipped with a warning. The stored set is the whole last batch, skipped rows included,
  // written as a comma-terminated list.
  QTest::newRow("same batch twice") << QList<QByteArrayList>{{"1", "2"}, {"1", "2"}}
                                    << QByteArrayList{"1", "2"} << QByteArray("1,2,");
  QTest::newRow("one shared index") << QList<QByteArrayList>{{"1", "2"}, {"2", "3", "4"}}
                                    << QByteArrayList{"1", "2", "3", "4"} << QByteArray("2,3,4,");
  // Index 1 passes the third batch because only the batch {2} came just before it.
  QTest::newRow("only the previous batch counts")
      << QList<QByteArrayList>{{"1"}, {"2"}, {"1"}} << QByteArrayList{"1", "2", "1"} << QByteArray("1,");
  // Duplicates within one batch are not filtered, since the check is against the previous batch
  // only.
  QTest::newRow("duplicate inside a batch is processed")
      << QList<QByteArrayList>{{"5", "5"}} << QByteArrayList{"5", "5"} << QByteArray("5,");
}

void TestSyncModel::lastIdxSet() {
  QFETCH(QList<QByteArrayList>, batches);
  QFETCH(QByteArrayList, processed);
  QFETCH(QByteArray, stored);

  Sync::MemStorage storage;
  RecordingContext context(&storage);
  for (const QByteArrayList& batch : batches) {
    Sync::Journal::RowList rows;
    for (const QByteArray& idx : batch) rows.append({idx, Row(idx)});
    // A warning is expected for every row the filter will skip, i.e. every index already in the
    // journal's last batch set.
    for (const QByteArray& idx : batch) {
      if (context.last_idx_set_map.value("j").count(idx)) {
        QTest::ignoreMessage(
            QtWarningMsg,
            QByteArray(QByteArray("SyncContext: SyncConnection: duplicate journal row received: ") + idx)
                .constData());
      }
    }
    context.RecvJournalRowList("j", "peer", rows);
  }
  QByteArrayList got;
  // The "j/peer/" prefix is cut so that only the k values, which equal the indexes here, are
  // compared.
  for (const QByteArray& p : context.processed) got.append(p.mid(QByteArray("j/peer/").size()));
  QCOMPARE(got, processed);
  QByteArray text;
  QVERIFY(storage.Get("j", "last_idx_set", text));
  QCOMPARE(text, stored);
}

void TestSyncModel::lastIdxSetPersists() {
  QTemporaryDir dir;
  const QString path = dir.filePath("hub.dat");
  {
    // The received batch's index set is written to the file under the journal's "last_idx_set"
    // entry.
    RecordingContext context(Sync::Context::STORAGE_QVARIANT, path);
    context.RecvJournalRowList("j", "peer", {{"10", Row("a")}, {"11", Row("b")}});
    QCOMPARE(context.processed.size(), 2);
  }
  // After a restart the batch is still known: as an added journal, and without one.
  {
    RecordingContext context(Sync::Context::STORAGE_QVARIANT, path);
    // Adding the journal after the restart loads the saved set into last_idx_set_map.
    QVERIFY(context.AddJournal("j"));
    QCOMPARE(context.last_idx_set_map.value("j"), Sync::IdxSet({"10", "11"}));
    QTest::ignoreMessage(QtWarningMsg, "SyncContext: SyncConnection: duplicate journal row received: 11");
    context.RecvJournalRowList("j", "peer", {{"11", Row("b")}, {"12", Row("c")}});
    QCOMPARE(context.processed, QList<QByteArray>({"j/peer/c"}));
  }
  {
    // This context adds no journal, and the batch from the previous run still filters index 12.
    RecordingContext context(Sync::Context::STORAGE_QVARIANT, path);
    QTest::ignoreMessage(QtWarningMsg, "SyncContext: SyncConnection: duplicate journal row received: 12");
    context.RecvJournalRowList("j", "peer", {{"12", Row("c")}});
    QVERIFY(context.processed.isEmpty());
  }
}

void TestSyncModel::journalRowHookGetsIdx() {
  Sync::MemStorage storage;
  IdxContext context(&storage);
  // Both rows pass, and the set becomes {10, 10-1}.
  context.RecvJournalRowList("j", "peer", {{"10", Row("a")}, {"10-1", Row("b")}});
  // The filter of the previous batch still applies; a row from further back passes it again and
  // its index lets the receiver know it.
  QTest::ignoreMessage(QtWarningMsg, "SyncContext: SyncConnection: duplicate journal row received: 10-1");
  context.RecvJournalRowList("j", "peer", {{"10-1", Row("b")}, {"11", Row("c")}});
  // The previous batch was {10-1, 11}, so index 10 passes again; the receiver sees its index
  // repeated in the record.
  context.RecvJournalRowList("j", "peer", {{"10", Row("a")}});
  QCOMPARE(context.processed,
           QList<QByteArray>({"j/peer/10=a", "j/peer/10-1=b", "j/peer/11=c", "j/peer/10=a"}));
  QCOMPARE(context.plain_calls, 0);
}

// ---------------------------------------------------------------------------------------------
// Context

void TestSyncModel::addObjectKinds() {
  // The storage kind is stored but not used by the checks below, which only add and look up
  // objects.
  Sync::Context context(Sync::Context::STORAGE_PGSQL, QString());
  Sync::Journal* journal = context.AddJournal("a");
  QVERIFY(journal);
  // Adding an existing uid of the same kind returns the existing object; a different kind under
  // the same uid returns nullptr.
  QCOMPARE(context.AddJournal("a"), journal);
  QVERIFY(context.AddOVTree("a", Sync::OVTREE_SYNC_FULL) == nullptr);
  QVERIFY(context.AddRR("a") == nullptr);
  QVERIFY(context.AddFT("a") == nullptr);

  Sync::OVTree* tree = context.AddOVTree("t", Sync::OVTREE_SYNC_DIFF);
  QCOMPARE(context.AddOVTree("t", Sync::OVTREE_SYNC_FULL), tree);
  // The mode of the first AddOVTree call stays, and the later call's FULL is ignored.
  QCOMPARE(tree->mode, Sync::OVTREE_SYNC_DIFF);
  QVERIFY(tree->IsSynced());
  QCOMPARE(tree->value.uid, QByteArray("root"));
  QVERIFY(context.AddJournal("t") == nullptr);

  Sync::RR* rr = context.AddRR("r");
  QCOMPARE(context.AddRR("r"), rr);
  Sync::FT* ft = context.AddFT("f");
  QCOMPARE(context.AddFT("f"), ft);
  QCOMPARE(context.GetObject("f"), static_cast<Sync::Object*>(ft));
  QVERIFY(context.GetObject("none") == nullptr);

  // The first object out of step, in uid order.
  QVERIFY(context.GetUnsynced() == nullptr);
  // The tree's update and rr's query both put them out of step. GetUnsynced returns the lowest
  // uid, "r" before "t", and then the journal "a" once it holds a row.
  tree->Update(Root({{"k", "v"}}));
  rr->Query("x");
  QCOMPARE(context.GetUnsynced(), static_cast<Sync::Object*>(rr));
  journal->AddRow(Row("1"), true);
  QCOMPARE(context.GetUnsynced(), static_cast<Sync::Object*>(journal));
}

void TestSyncModel::changesRunSyncStep() {
  Sync::Context context(Sync::Context::STORAGE_MEMORY, QString());
  Sync::Journal* journal = context.AddJournal("j");
  Sync::OVTree* tree = context.AddOVTree("t", Sync::OVTREE_SYNC_DIFF);
  Sync::RR* rr = context.AddRR("r");
  Sync::FT* ft = context.AddFT("f");
  // Not bound: nothing to call, nothing breaks.
  journal->AddRow(Row("1"), true);

  FakeLink link;
  context.sync_connection = &link;
  journal->AddRow(Row("2"), true);
  // One sync step per call: the batch counts once, giving 5 with the row, the update, the query
  // and the transfer.
  journal->AddRows({Row("3"), Row("4")}, true);
  tree->Update(Root());
  rr->Query(QByteArray("q"));
  ft->Transfer("data");
  QCOMPARE(link.sync_calls, 5);
  QVERIFY(!tree->IsSynced());
  context.sync_connection = nullptr;
}

void TestSyncModel::onConnectedResets() {
  Sync::Context context(Sync::Context::STORAGE_MEMORY, QString());
  Sync::OVTree* tree = context.AddOVTree("t", Sync::OVTREE_SYNC_DIFF);
  tree->Update(Root({{"a", "1"}}));
  // The reference is made equal to the value and marked synced, as though the peer had
  // acknowledged the tree.
  tree->ref_value = tree->value;
  tree->is_synced = true;
  Sync::OVTree* empty_tree = context.AddOVTree("e", Sync::OVTREE_SYNC_DIFF);
  Sync::FT* ft = context.AddFT("f");
  // A 200-byte transfer that has made progress: block size 63, and 126 bytes sent.
  const QByteArray id = ft->Transfer(QByteArray(200, 'x'));
  ft->query_map[id].bs = 63;
  ft->query_map[id].offset = 126;
  context.in_ov_map.insert("peer_tree", Root({{"x", "y"}}));
  Sync::Journal* journal = context.AddJournal("j");
  journal->AddRow(Row("kept"), true);

  // The connection is treated as new: received trees are dropped, tree references are emptied, and
  // transfers restart while keeping their place in the queue.
  context.OnConnected();
  QVERIFY(context.in_ov_map.isEmpty());
  QCOMPARE(tree->ref_value, OV());
  // The peer has forgotten the tree: it goes out again, whole.
  QVERIFY(!tree->IsSynced());
  QCOMPARE(DiffText(tree->value, tree->ref_value), QByteArray("<d><v n=\"a\" v=\"1\"/></d>"));
  // The empty tree's value matches the empty reference, so it has nothing to send and stays
  // synced.
  QVERIFY(empty_tree->IsSynced());
  QCOMPARE(ft->query_map[id].bs, size_t(0));
  QCOMPARE(ft->query_map[id].offset, size_t(0));
  QCOMPARE(ft->query_queue.size(), 1);
  // Journal rows are untouched; they wait for acknowledgement independently of the connection.
  QCOMPARE(journal->row_list.size(), 1);
}

void TestSyncModel::destructorDisconnects() {
  FakeLink link;
  {
    Sync::Context context(Sync::Context::STORAGE_MEMORY, QString());
    context.sync_connection = &link;
  }
  // The context's destructor asks its bound link to disconnect exactly once.
  QCOMPARE(link.disconnect_calls, 1);
}

// ---------------------------------------------------------------------------------------------
// Value trees

void TestSyncModel::treeDiff_data() {
  QTest::addColumn<OV>("value");
  QTest::addColumn<OV>("ref");
  QTest::addColumn<QByteArray>("expected");

  // The fixture has values and children at two levels, including an empty value and a child with
  // no values.
  const OV tree = Root({{"state", "ok"}, {"count", "2"}}, {Node("printer", {{"error", ""}, {"paper", "100"}}),
                                                           Node("reader", {}, {Node("slot")})});
  QTest::newRow("equal trees") << tree << tree << QByteArray("<d/>");
  QTest::newRow("whole tree against empty")
      << tree << OV()
      << QByteArray(
             "<d><ov uid=\"printer\"><v n=\"error\" v=\"\"/><v n=\"paper\" v=\"100\"/></ov>"
             "<ov uid=\"reader\"><ov uid=\"slot\"/></ov><v n=\"count\" v=\"2\"/><v n=\"state\" "
             "v=\"ok\"/></d>");
  // A new child is sent even when it holds nothing, as an empty "ov" element.
  QTest::newRow("new empty child") << Root({}, {Node("x")}) << Root() << QByteArray("<d><ov uid=\"x\"/></d>");
  QTest::newRow("equal child on both sides")
      << Root({{"a", "2"}}, {Node("x", {{"k", "v"}})}) << Root({{"a", "1"}}, {Node("x", {{"k", "v"}})})
      << QByteArray("<d><v n=\"a\" v=\"2\"/></d>");
  QTest::newRow("changed nested value")
      << Root({}, {Node("x", {}, {Node("y", {{"k", "new"}})})})
      << Root({}, {Node("x", {}, {Node("y", {{"k", "old"}})})})
      << QByteArray("<d><ov uid=\"x\"><ov uid=\"y\"><v n=\"k\" v=\"new\"/></ov></ov></d>");
  // Changed or new children first, then removed children as "rov", then changed or new values as
  // "v", then removed values as "rv", each group in name order; the equal value "same" is left
  // out.
  QTest::newRow("order: ov, rov, v, rv")
      << Root({{"new", "1"}, {"same", "s"}}, {Node("b", {{"k", "1"}})})
      << Root({{"old", "1"}, {"same", "s"}}, {Node("a"), Node("b", {{"k", "0"}})})
      << QByteArray(
             "<d><ov uid=\"b\"><v n=\"k\" v=\"1\"/></ov><rov uid=\"a\"/><v n=\"new\" v=\"1\"/><rv "
             "n=\"old\"/></d>");
  // A null value still differs from the missing key in ref and goes out with an empty "v".
  OV null_marked = Root();
  null_marked.values.SetNull("n");
  QTest::newRow("null value is sent as empty")
      << null_marked << Root() << QByteArray("<d><v n=\"n\" v=\"\"/></d>");
}

void TestSyncModel::treeDiff() {
  QFETCH(OV, value);
  QFETCH(OV, ref);
  QFETCH(QByteArray, expected);
  bool changed = false;
  QCOMPARE(DiffText(value, ref, &changed), expected);
  // The diff returns true exactly when it appended at least one element.
  QCOMPARE(changed, expected != "<d/>");
}

void TestSyncModel::treeMerge_data() {
  QTest::addColumn<OV>("initial");
  QTest::addColumn<QString>("xml");
  QTest::addColumn<Sync::OVTreeSyncMode>("mode");
  QTest::addColumn<OV>("expected");

  const OV start = Root({{"a", "1"}, {"b", "2"}}, {Node("x", {{"k", "v"}}), Node("y")});
  // In diff mode, removals of a child or key the tree does not have change nothing.
  QTest::newRow("diff: names of missing child and key change nothing")
      << start << "<d><rov uid='nope'/><rv n='nope'/></d>" << Sync::OVTREE_SYNC_DIFF << start;
  QTest::newRow("diff: remove, change, add")
      << start
      << "<d><ov uid='x'><v n='k2' v='w'/></ov><ov uid='z'/><rov uid='y'/><v n='a' v='9'/><rv n='b'/></d>"
      << Sync::OVTREE_SYNC_DIFF << Root({{"a", "9"}}, {Node("x", {{"k", "v"}, {"k2", "w"}}), Node("z")});
  // Full mode replaces the tree outright: child y and value b go, and child x keeps only what the
  // message lists for it, losing k.
  QTest::newRow("full: what is not mentioned goes")
      << start << "<d><ov uid='x'><v n='k2' v='w'/></ov><v n='a' v='1'/></d>" << Sync::OVTREE_SYNC_FULL
      << Root({{"a", "1"}}, {Node("x", {{"k2", "w"}})});
  // In full mode an empty message empties the tree.
  QTest::newRow("full: empty element empties the tree")
      << start << "<d/>" << Sync::OVTREE_SYNC_FULL << Root();
  QTest::newRow("v without v attribute stores empty")
      << Root() << "<d><v n='e'/></d>" << Sync::OVTREE_SYNC_DIFF << Root({{"e", ""}});
}

void TestSyncModel::treeMerge() {
  QFETCH(OV, initial);
  QFETCH(QString, xml);
  QFETCH(Sync::OVTreeSyncMode, mode);
  QFETCH(OV, expected);
  OV ov = initial;
  Sync::OVMergeRecursive(FromXml(xml), ov, mode);
  // On a mismatch, the failure message is the diff between the actual and expected trees.
  QVERIFY2(ov == expected, DiffText(ov, expected).constData());
}

void TestSyncModel::diffThenMergeRebuildsTree_data() {
  QTest::addColumn<OV>("ref");
  QTest::addColumn<OV>("value");
  const OV a = Root({{"s", "1"}}, {Node("p", {{"e", "x"}}, {Node("q", {{"z", "1"}})}), Node("r")});
  const OV b = Root({{"s", "2"}, {"t", "3"}}, {Node("p", {}, {Node("w")}), Node("n", {{"k", "v"}})});
  QTest::newRow("from empty") << OV() << a;
  QTest::newRow("to empty") << a << OV();
  QTest::newRow("rework") << a << b;
  QTest::newRow("back") << b << a;
}

void TestSyncModel::diffThenMergeRebuildsTree() {
  QFETCH(OV, ref);
  QFETCH(OV, value);
  // What the sender diffs against its reference, merged into the receiver's copy of that reference.
  Element diff("sync_request");
  // The diff goes under a "sync_request" element, the same way OVRecurcive would fill a message.
  Sync::OVRecurcive(value, ref, diff);
  OV received = ref;
  Sync::OVMergeRecursive(diff, received, Sync::OVTREE_SYNC_DIFF);
  QVERIFY2(received == value, DiffText(received, value).constData());

  // Full mode: the whole tree merged into whatever the receiver had.
  Element full("sync_request");
  // Diffing against an empty tree gives the whole tree, which full mode must rebuild from any
  // starting content.
  Sync::OVRecurcive(value, OV(), full);
  OV replaced = ref;
  Sync::OVMergeRecursive(full, replaced, Sync::OVTREE_SYNC_FULL);
  QVERIFY2(replaced == value, DiffText(replaced, value).constData());
}

void TestSyncModel::deepReceivedTreeIsCut() {
  Element root("sync_request");
  Element* e = &root;
  // Each level is a single "ov" child with uid "n", five thousand deep.
  for (int i = 0; i < 5000; ++i) {
    e = &e->AddChild("ov");
    e->AddAttribute("uid", "n");
  }
  OV ov;
  Sync::OVMergeRecursive(root, ov, Sync::OVTREE_SYNC_DIFF);
  int depth = 0;
  for (const OV* n = &ov; !n->childrens.isEmpty(); n = &n->childrens.first()) ++depth;
  // The merge stops building at some depth below the element chain's depth; the exact limit is not
  // fixed by the test.
  QVERIFY(depth > 0 && depth < 5000);
  // Tear the chain down from the bottom so the test itself does not recurse 5000 deep.
  while (e != &root) {
    Element* parent = e->GetParent();
    parent->RemoveLastChild();
    e = parent;
  }
}

// ---------------------------------------------------------------------------------------------
// Requests and transfers

void TestSyncModel::queryIds() {
  Sync::Context context(Sync::Context::STORAGE_MEMORY, QString());
  Sync::RR* rr = context.AddRR("ostrel");
  Sync::ParamMap params;
  params.Set("url", "/index.html");
  // Ids are counter values in decimal starting at "0". The request keeps embedded NUL bytes
  // because its length is given explicitly.
  QCOMPARE(rr->Query(QByteArray("body\0x", 6), params), QByteArray("0"));
  QCOMPARE(rr->Query("text"), QByteArray("1"));
  QCOMPARE(QList<QByteArray>(rr->query_queue), QList<QByteArray>({"0", "1"}));
  QCOMPARE(rr->query_map.value("0").request, QByteArray("body\0x", 6));
  QCOMPARE(rr->query_map.value("0").request_param_map.value("url"), QByteArray("/index.html"));
  QVERIFY(rr->query_map.value("0").response.isEmpty());
  QVERIFY(!rr->IsSynced());

  // The id is the low 32 bits of the counter, as a signed number.
  rr->last_query_id = 0x1ffffffffull;
  // 0x1ffffffff has all of its low 32 bits set, and as a signed 32-bit number that is -1.
  QCOMPARE(rr->Query("x"), QByteArray("-1"));

  Sync::FT* ft = context.AddFT("files");
  // The transfer counter is separate from the request counter, so it starts again at "0".
  QCOMPARE(ft->Transfer("abc"), QByteArray("0"));
  QCOMPARE(ft->Transfer("def"), QByteArray("1"));
  QCOMPARE(ft->query_map.value("1").data, QByteArray("def"));
  QCOMPARE(ft->query_map.value("1").bs, size_t(0));
  QCOMPARE(ft->query_map.value("1").offset, size_t(0));
  QCOMPARE(ft->query_queue.size(), 2);
}

void TestSyncModel::transferState_data() {
  QTest::addColumn<int>("size");
  QTest::addColumn<int>("offset");
  QTest::addColumn<int>("done");
  QTest::newRow("half") << 200 << 100 << 50;
  // The percentage is offset * 100 / size, rounded down: 1 * 100 / 3 gives 33.
  QTest::newRow("rounded down") << 3 << 1 << 33;
  QTest::newRow("not started") << 130 << 0 << 0;
  QTest::newRow("complete") << 130 << 130 << 100;
  // An offset beyond the size is capped at 100, and empty data counts as complete.
  QTest::newRow("offset past the size") << 200 << 252 << 100;
  QTest::newRow("empty data") << 0 << 0 << 100;
}

void TestSyncModel::transferState() {
  QFETCH(int, size);
  QFETCH(int, offset);
  QFETCH(int, done);
  Sync::Context context(Sync::Context::STORAGE_MEMORY, QString());
  Sync::FT* ft = context.AddFT("f");
  const QByteArray id = ft->Transfer(QByteArray(size, 'x'));
  ft->query_map[id].offset = size_t(offset);
  // GetState reports one entry per queued transfer, keyed by its id.
  const Sync::FTState state = ft->GetState();
  QCOMPARE(state.state_map.size(), 1);
  QCOMPARE(state.state_map.value(id).done, done);
}

// ---------------------------------------------------------------------------------------------
// Storages

void TestSyncModel::memStorage() {
  Sync::MemStorage storage;
  QByteArray value = "untouched";
  // A miss returns false and leaves the output as it was.
  QVERIFY(!storage.Get("o", "n", value));
  // Removing a key that is not there still reports success.
  QVERIFY(storage.Remove("o", "n"));
  QVERIFY(storage.Store("o", "n", "v"));
  QVERIFY(!storage.Get("o", "other", value));
  QCOMPARE(value, QByteArray("untouched"));
  QVERIFY(storage.Get("o", "n", value));
  QCOMPARE(value, QByteArray("v"));
  QVERIFY(storage.Remove("o", "n"));
  QVERIFY(!storage.Get("o", "n", value));
}

void TestSyncModel::fileStorageGet() {
  QTemporaryDir dir;
  const QString path = dir.filePath("s.dat");
  Sync::QFileStorage storage(path);
  QCOMPARE(storage.GetLoadResult(), Sync::QFileStorage::LOAD_MISSING);
  QByteArray value = "untouched";
  // For an unknown object the file storage returns true and leaves the output unchanged; for a
  // known object with an unknown name it returns true with an empty value.
  QVERIFY(storage.Get("unknown", "n", value));
  QCOMPARE(value, QByteArray("untouched"));
  QVERIFY(storage.Store("o", "n", QByteArray("v\0\xff", 3)));
  QVERIFY(storage.Get("o", "other", value));
  QCOMPARE(value, QByteArray());
  // Removing names that do not exist succeeds, for unknown and known objects alike.
  QVERIFY(storage.Remove("unknown", "n"));
  QVERIFY(storage.Remove("o", "other"));

  Sync::QFileStorage reopened(path);
  QCOMPARE(reopened.GetLoadResult(), Sync::QFileStorage::LOAD_OK);
  QVERIFY(reopened.Get("o", "n", value));
  QCOMPARE(value, QByteArray("v\0\xff", 3));
  // The removal is written to the file, so a fresh storage finds the object without that name and
  // reads an empty value.
  QVERIFY(reopened.Remove("o", "n"));
  Sync::QFileStorage again(path);
  value = "x";
  QVERIFY(again.Get("o", "n", value));
  QCOMPARE(value, QByteArray());
}

void TestSyncModel::fileStorageLayout() {
  QTemporaryDir dir;
  const QString path = dir.filePath("s.dat");
  {
    // Each Store rewrites the file, and the inner block ends with the storage's destruction.
    Sync::QFileStorage storage(path);
    storage.Store("j2", "unsynced", "x");
    storage.Store("j1", "b", "2");
    storage.Store("j1", "a", "1");
  }
  QFile file(path);
  QVERIFY(file.open(QIODevice::ReadOnly));
  const QByteArray bytes = file.readAll();
  // Count, then objects in ascending order; each a key and a variant map (Qt's own map writer,
  // which puts the greatest key first) of variant strings.
  const QByteArray expected = Bytes()
                                  .u32(2)
                                  .str("j1")
                                  .type(8)
                                  .u32(2)
                                  .str("b")
                                  .type(10)
                                  .str("2")
                                  .str("a")
                                  .type(10)
                                  .str("1")
                                  .str("j2")
                                  .type(8)
                                  .u32(1)
                                  .str("unsynced")
                                  .type(10)
                                  .str("x")
                                  .data;
  // Comparing hex dumps makes a mismatch readable in the failure output.
  QCOMPARE(bytes.toHex(), expected.toHex());
  QCOMPARE(file.permissions() & (QFile::ReadGroup | QFile::ReadOther), QFile::Permissions());

  // Qt's own reader at the same version gives the same map.
  QDataStream in(bytes);
  // The file format is fixed to this stream version, so it reads the same with whichever Qt builds
  // the test.
  in.setVersion(QDataStream::Qt_4_8);
  QVariantMap read;
  in >> read;
  QCOMPARE(in.status(), QDataStream::Ok);
  QCOMPARE(read.value("j1").toMap().value("a").toString(), QString("1"));
  QCOMPARE(read.value("j2").toMap().value("unsynced").toString(), QString("x"));
}

void TestSyncModel::fileStorageDamaged_data() {
  QTest::addColumn<QByteArray>("bytes");
  QTest::addColumn<QStringList>("objects");

  // A sound file with one object "a" holding n = "v", the base of the cases with trailing bytes.
  const Bytes good = Bytes().u32(1).str("a").type(8).u32(1).str("n").type(10).str("v");
  QTest::newRow("trailing garbage") << good.data + "xx" << QStringList{"a"};
  // Counts and lengths that exceed the bytes present must be rejected without reading or
  // allocating that much.
  QTest::newRow("huge object count") << Bytes().u32(0x7fffffff).data << QStringList{};
  QTest::newRow("negative object count") << Bytes().u32(0xfffffff0u).str("a").data << QStringList{};
  QTest::newRow("huge key length") << Bytes().u32(1).u32(0x7ffffff0u).data + QByteArray(20, 'x')
                                   << QStringList{};
  // A key's byte length must be even, since each unit takes two bytes.
  QTest::newRow("odd key length") << Bytes().u32(1).u32(3).data + QByteArray(20, 'x') << QStringList{};
  QTest::newRow("huge inner count")
      << Bytes().u32(1).str("a").type(8).u32(0x40000000u).str("n").type(10).str("v").data << QStringList{};
  QTest::newRow("value not a map") << Bytes().u32(1).str("a").type(10).str("v").data << QStringList{};
  // Entries read before an unknown tag are kept, so object "a" survives with n = "v".
  QTest::newRow("unknown inner type, entries before it kept")
      << Bytes().u32(1).str("a").type(8).u32(2).str("n").type(10).str("v").str("m").type(77).u32(1).data
      << QStringList{"a"};
  // The second object's value declares a 9999-byte string, so only the first object is kept.
  QTest::newRow("second object damaged") << Bytes()
                                                .u32(2)
                                                .str("a")
                                                .type(8)
                                                .u32(1)
                                                .str("n")
                                                .type(10)
                                                .str("v")
                                                .str("b")
                                                .type(8)
                                                .u32(1)
                                                .str("n")
                                                .type(10)
                                                .u32(9999)
                                                .data
                                         << QStringList{"a"};
}

void TestSyncModel::fileStorageDamaged() {
  QFETCH(QByteArray, bytes);
  QFETCH(QStringList, objects);
  QTemporaryDir dir;
  const QString path = dir.filePath("s.dat");
  {
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(bytes);
  }
  // Each damaged file must produce this warning, which names the file.
  QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^SyncQFileStorage: storage file .* is damaged"));
  Sync::QFileStorage storage(path);
  QCOMPARE(storage.GetLoadResult(), Sync::QFileStorage::LOAD_DAMAGED);
  // object_param_map holds exactly the objects read before the damage.
  QCOMPARE(storage.object_param_map.keys(), objects);
  if (objects.contains("a")) {
    QByteArray value;
    QVERIFY(storage.Get("a", "n", value));
    QCOMPARE(value, QByteArray("v"));
  }
  // The damaged original is kept aside; the next write gives a sound file.
  QFile kept(path + ".damaged");
  QVERIFY(kept.open(QIODevice::ReadOnly));
  QCOMPARE(kept.readAll(), bytes);
  // The first successful Store writes a whole new file, so the next load reports LOAD_OK with the
  // kept objects plus "c".
  QVERIFY(storage.Store("c", "n", "w"));
  Sync::QFileStorage reopened(path);
  QCOMPARE(reopened.GetLoadResult(), Sync::QFileStorage::LOAD_OK);
  QCOMPARE(reopened.object_param_map.keys(), objects + QStringList{"c"});
}

void TestSyncModel::fileStorageTruncatedAnywhere() {
  QVariantMap full;
  QVariantMap inner;
  inner.insert("unsynced", "<rows><r idx=\"1\"/></rows>");
  inner.insert("last_idx_set", "1,2,");
  full.insert("cash_events", inner);
  full.insert("devices", QVariantMap{{"x", "y"}});
  // Serialize and Deserialize must round-trip the map exactly, which the next check confirms.
  const QByteArray bytes = Sync::QFileStorage::Serialize(full);
  QVariantMap map;
  QCOMPARE(Sync::QFileStorage::Deserialize(bytes, map), Sync::QFileStorage::LOAD_OK);
  QCOMPARE(map, full);
  // Every proper prefix is damaged; entries read before the cut must each equal the original's
  // value for the same object and name.
  for (int size = 1; size < bytes.size(); ++size) {
    QCOMPARE(Sync::QFileStorage::Deserialize(bytes.left(size), map), Sync::QFileStorage::LOAD_DAMAGED);
    // Whatever was read is a part of the original.
    for (auto it = map.constBegin(); it != map.constEnd(); ++it) {
      const QVariantMap got = it.value().toMap();
      for (auto in = got.constBegin(); in != got.constEnd(); ++in) {
        QCOMPARE(in.value(), full.value(it.key()).toMap().value(in.key()));
      }
    }
  }
  // Flipped bytes never crash either.
  for (int i = 0; i < bytes.size(); ++i) {
    QByteArray garbled = bytes;
    // Each byte in turn is flipped with a fixed mask; the result is not checked, only that
    // Deserialize returns.
    garbled[i] = char(garbled[i] ^ 0xa5);
    Sync::QFileStorage::Deserialize(garbled, map);
  }
}

void TestSyncModel::fileStorageUnwritable() {
  QTemporaryDir dir;
  // The parent directory does not exist, so every write to the file fails.
  const QString path = dir.filePath("missing_dir/s.dat");
  Sync::QFileStorage storage(path);
  QTest::ignoreMessage(QtCriticalMsg, QRegularExpression("^SyncQFileStorage: cannot write "));
  // A failed write returns false and reports a critical message, but the value is already in
  // memory.
  QVERIFY(!storage.Store("o", "n", "v"));
  // The value is still there for this run.
  QByteArray value;
  QVERIFY(storage.Get("o", "n", value));
  QCOMPARE(value, QByteArray("v"));
}

// ---------------------------------------------------------------------------------------------
// Log

void TestSyncModel::logChannels_data() {
  QTest::addColumn<Sync::LogLine::Type>("type");
  QTest::addColumn<bool>("written");
  QTest::addColumn<QtMsgType>("channel");
  // Trace lines are dropped; debug and info go to the debug channel, warning to the warning
  // channel, and error and panic both to the critical one.
  QTest::newRow("trace dropped") << Sync::LogLine::trace << false << QtDebugMsg;
  QTest::newRow("debug") << Sync::LogLine::debug << true << QtDebugMsg;
  QTest::newRow("info") << Sync::LogLine::info << true << QtDebugMsg;
  QTest::newRow("warning") << Sync::LogLine::warning << true << QtWarningMsg;
  QTest::newRow("error") << Sync::LogLine::error << true << QtCriticalMsg;
  QTest::newRow("panic") << Sync::LogLine::panic << true << QtCriticalMsg;
}

void TestSyncModel::logChannels() {
  QFETCH(Sync::LogLine::Type, type);
  QFETCH(bool, written);
  QFETCH(QtMsgType, channel);
  Sync::Log log("SyncTest");
  QList<MessageCapture::Message> captured;
  {
    // MessageCapture collects Qt messages only while it exists, so the messages are copied out
    // before it goes.
    MessageCapture capture;
    {
      // The line is emitted when it goes out of scope, so the inner block must close before the
      // capture is read.
      Sync::LogLine line(&log, type);
      // Numbers print in decimal, a bool as "true", and a byte array as its raw bytes read as
      // Latin-1; the log's name comes first, followed by ": ".
      line << "size " << 42 << ' ' << QByteArray("b\xe9") << " " << -1LL << " " << true;
    }
    captured = capture.Messages();
  }
  if (!written) {
    QVERIFY(captured.isEmpty());
    return;
  }
  QCOMPARE(captured.size(), 1);
  QCOMPARE(captured.first().type, channel);
  QCOMPARE(captured.first().text, QString::fromLatin1("SyncTest: size 42 b\xe9 -1 true"));
}

// A test entry point without a GUI application object; the moc include supplies the meta-object
// for the slots.
QTEST_GUILESS_MAIN(TestSyncModel)
#include "tst_syncmodel.moc"
