// Zone payloads: the vector codec byte for byte and its refusals, and the
// directory archive with its safe extraction (every escaping member kind).

#include <archive.h>
#include <archive_entry.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "tovik/snapshot/dir_archive.h"
#include "tovik/snapshot/errors.h"
#include "tovik/snapshot/gzip.h"
#include "tovik/snapshot/vector_payload.h"
#include "tovik/util/fs.h"
#include "tovik/util/sqlite.h"

namespace stdfs = std::filesystem;

namespace tovik::snapshot {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::TempDir;

// Two rows of width 3 that the encoder tests and the refusal table share. They mix text outside
// ASCII, a character outside the 16-bit range, a nested list in the metadata and floats whose
// shortest text is not obvious, so a change to these values also changes the exact text expected
// below.
core::ZoneBundle sample_bundle() {
  core::ZoneBundle bundle;
  bundle.ids = {"US-1::chunk-0000", "BUG-\u00e9::chunk-0001"};
  bundle.embeddings = {{0.1f, -2.5f, 3e-8f}, {1.0f, 0.0f, 0.333333343f}};
  bundle.documents = {"Sign in \u2014 ok", "caf\u00e9 \U0001F600"};
  bundle.metadatas = {core::Metadata{{"doc_id", "US-1"}, {"chunk_index", 0}},
                      core::Metadata{{"doc_id", "BUG-\u00e9"}, {"tags", {"a", "b"}}}};
  return bundle;
}

TEST(VectorPayload, LinesAreAsciiJsonWithFourKeysAndRoundTrip) {
  const std::string payload = encode_vector_payload(sample_bundle());
  EXPECT_EQ(static_cast<unsigned char>(payload[0]), 0x1f);
  EXPECT_EQ(static_cast<unsigned char>(payload[3]) & 0x08, 0) << "no file name in the gzip header";
  EXPECT_EQ(gunzip(payload),
            "{\"id\": \"US-1::chunk-0000\", \"e\": [0.1, -2.5, 3e-08], \"d\": \"Sign in \\u2014 ok\", "
            "\"m\": {\"doc_id\": \"US-1\", \"chunk_index\": 0}}\n"
            "{\"id\": \"BUG-\\u00e9::chunk-0001\", \"e\": [1, 0, 0.33333334], \"d\": \"caf\\u00e9 \\ud83d\\ude00\", "
            "\"m\": {\"doc_id\": \"BUG-\\u00e9\", \"tags\": [\"a\", \"b\"]}}\n");
  EXPECT_EQ(decode_vector_payload(payload), sample_bundle());
}

TEST(VectorPayload, NoRowsIsAGzipOfNothing) {
  const std::string payload = encode_vector_payload({});
  // A gzip header alone takes 10 bytes, so a longer result shows that a bundle without rows still
  // yields a finished stream. That matters because a payload of zero bytes is refused as empty
  // rather than read as no rows.
  EXPECT_GT(payload.size(), 10u);
  EXPECT_EQ(gunzip(payload), "");
  EXPECT_TRUE(decode_vector_payload(payload).ids.empty());
}

// Wraps hand-written lines in a valid gzip stream, so that a bad line reaches the line parser and
// is not refused earlier as "not gzip".
std::string gz(std::string_view text) {
  GzipWriter writer;
  writer.write(text);
  return writer.finish();
}

TEST(VectorPayload, BadPayloadsAreRefusedWithAClearMessage) {
  const std::string good = encode_vector_payload(sample_bundle());
  const struct {
    const char* label;
    std::string raw;
    const char* message;
  } cases[] = {
      {"zero bytes", "", "vector payload is empty"},
      {"not gzip", "{\"id\": 1}\n", "not gzip"},
      {"truncated gzip", good.substr(0, good.size() / 2), "cut short"},
      {"blank line", gz("{\"id\": \"a\", \"e\": [1], \"d\": \"\", \"m\": {\"doc_id\": \"a\"}}\n\n"), "line 2: blank line"},
      {"not json", gz("{\"id\": \n"), "line 1:"},
      {"not an object", gz("[1, 2]\n"), "not a JSON object"},
      {"missing key", gz("{\"id\": \"a\", \"e\": [1], \"d\": \"x\"}\n"), "no \"m\""},
      {"wrong types", gz("{\"id\": 5, \"e\": [1], \"d\": \"x\", \"m\": {}}\n"), "must be text"},
      {"empty vector", gz("{\"id\": \"a\", \"e\": [], \"d\": \"x\", \"m\": {}}\n"), "\"e\" is empty"},
      {"widths differ",
       gz("{\"id\": \"a\", \"e\": [1, 2], \"d\": \"\", \"m\": {\"doc_id\": \"a\"}}\n"
          "{\"id\": \"b\", \"e\": [1], \"d\": \"\", \"m\": {\"doc_id\": \"b\"}}"),
       "width 1 differs from 2"},
      // The checks an ingest makes of ids: no row the store could not delete again.
      {"no doc_id", gz("{\"id\": \"a\", \"e\": [1], \"d\": \"\", \"m\": {}}\n"), "line 1: \"m\" needs a \"doc_id\""},
      {"doc_id not text", gz("{\"id\": \"a\", \"e\": [1], \"d\": \"\", \"m\": {\"doc_id\": 7}}\n"), "needs a \"doc_id\""},
      {"empty doc_id", gz("{\"id\": \"a\", \"e\": [1], \"d\": \"\", \"m\": {\"doc_id\": \"\"}}\n"), "needs a \"doc_id\""},
      {"doc_id with a control character",
       gz("{\"id\": \"a\", \"e\": [1], \"d\": \"\", \"m\": {\"doc_id\": \"a\\nb\"}}\n"), "needs a \"doc_id\""},
      {"doc_id too long", gz("{\"id\": \"a\", \"e\": [1], \"d\": \"\", \"m\": {\"doc_id\": \"" + std::string(257, 'x') + "\"}}\n"),
       "needs a \"doc_id\""},
      {"chunk id with a control character",
       gz("{\"id\": \"a\\u0007\", \"e\": [1], \"d\": \"\", \"m\": {\"doc_id\": \"a\"}}\n"), "\"id\" must be text without"},
  };
  // ADD_FAILURE does not stop the test, so one accepted payload does not hide the cases after it.
  // Catching PayloadError alone is part of the check: another exception type would leave the loop
  // and fail the test.
  for (const auto& c : cases) {
    try {
      decode_vector_payload(c.raw);
      ADD_FAILURE() << c.label << " was accepted";
    } catch (const PayloadError& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.message)) << c.label;
    }
  }
}

TEST(VectorPayload, ExtraKeysAreIgnoredAndALastLineNeedsNoBreak) {
  const auto bundle =
      decode_vector_payload(gz("{\"x\": 1, \"id\": \"a\", \"e\": [1.5], \"d\": \"t\", \"m\": {\"doc_id\": \"a\"}}"));
  EXPECT_THAT(bundle.ids, ElementsAre("a"));
  EXPECT_EQ(bundle.embeddings[0], core::Vector{1.5f});
}

TEST(VectorPayload, LinesInAnyValidLayoutReadTheSame) {
  // The first row puts "m" before "e", with an "e" key of its own inside, and its document text
  // contains "e": [7]. A reader that took the first "e" it came across would return 9 or 7 instead
  // of the row's vector. The numbers cover exponent forms too: 1E2 is 100 and -0.5e-1 is -0.05.
  // The second row has spaces wherever JSON allows them.
  const auto bundle = decode_vector_payload(
      gz("{\"m\": {\"e\": [9], \"doc_id\": \"x\"}, \"d\": \"\\\"e\\\": [7]\", \"e\":[1E2 ,-0.5e-1,0],\"id\":\"a\"}\n"
         "  {\"id\" : \"b\" , \"e\" : [ 3 , 4.25 , -1 ] , \"d\" : \"\" , \"m\" : { \"doc_id\" : \"b\" } }  \n"));
  EXPECT_THAT(bundle.ids, ElementsAre("a", "b"));
  EXPECT_EQ(bundle.embeddings[0], (core::Vector{100.0f, -0.05f, 0.0f}));
  EXPECT_EQ(bundle.embeddings[1], (core::Vector{3.0f, 4.25f, -1.0f}));
  EXPECT_EQ(bundle.documents[0], "\"e\": [7]");
  EXPECT_EQ(bundle.metadatas[0]["e"], core::Value::array({9}));
  // Each of these breaks JSON's rules for numbers or, like "1" in quotes, is not a number at all.
  // A lenient number parser such as from_chars would take .5 or 01, so the grammar needs its own
  // check. The rows carry a valid doc_id, and the message must not mention it, so that the refusal
  // is known to come from the vector.
  for (const char* bad : {"[.5]", "[01]", "[NaN]", "[1,]", "[\"1\"]", "[1e]"}) {
    EXPECT_THAT([&] { decode_vector_payload(gz(std::string("{\"id\": \"a\", \"e\": ") + bad + ", \"d\": \"\", \"m\": {\"doc_id\": \"a\"}}")); },
                ::testing::ThrowsMessage<PayloadError>(::testing::Not(HasSubstr("doc_id"))))
        << bad;
  }
}

TEST(VectorPayload, EveryFloatReadsBackAsTheNearestOneToItsText) {
  // What the encoder writes, for every kind of float: back bit for bit.
  std::mt19937 random(11);
  core::ZoneBundle bundle;
  // 200 rows of 500 values give 100,000 floats drawn as raw bit patterns, which reaches tiny and
  // huge exponents that a uniform draw over a range would hardly hit. Patterns for infinity and
  // NaN are drawn again, since JSON has no number for them.
  for (int row = 0; row < 200; ++row) {
    core::Vector v;
    for (int i = 0; i < 500; ++i) {
      float x = 0;
      do {
        const std::uint32_t bits = random();
        std::memcpy(&x, &bits, sizeof x);
      } while (!std::isfinite(x));
      v.push_back(x);
    }
    bundle.ids.push_back("R" + std::to_string(row) + "::chunk-0000");
    bundle.embeddings.push_back(std::move(v));
    bundle.documents.push_back("");
    bundle.metadatas.push_back(core::Metadata{{"doc_id", "R" + std::to_string(row)}});
  }
  const auto decoded = decode_vector_payload(encode_vector_payload(bundle));
  for (std::size_t row = 0; row < bundle.embeddings.size(); ++row) {
    // Bytes are compared instead of values because == treats -0 and 0 as equal, and a lost sign
    // would go unnoticed.
    ASSERT_EQ(std::memcmp(decoded.embeddings[row].data(), bundle.embeddings[row].data(), 500 * sizeof(float)), 0) << row;
  }
  // Text written by others: long mantissas, big and small exponents, values next to float ties.
  const std::vector<std::string> texts = {"0.1", "-0", "3.4028235e38", "1e-45", "1.17549435e-38", "0.30000001192092896",
                                          "16777217", "1.00000005960464477539062", "1.0000000596046448",
                                          "123456789012345678901234567890", "5e-324", "0.000000000000000000000001",
                                          "2.5e+10", "7E-3", "33554431", "0.5000000298023223876953125"};
  std::string lines;
  // Every text becomes a row of width 1, so the rows agree on their width and
  // read.embeddings[i][0] belongs to texts[i]. The repeated id "a" does no harm, as decoding
  // accepts it more than once.
  for (const auto& text : texts) lines += "{\"id\": \"a\", \"e\": [" + text + "], \"d\": \"\", \"m\": {\"doc_id\": \"a\"}}\n";
  const auto read = decode_vector_payload(gz(lines));
  for (std::size_t i = 0; i < texts.size(); ++i) {
    // from_chars straight to float is the reference, as it rounds once from the text. The starting
    // 0 matters: from_chars may leave its target alone when the value is out of range, as for
    // 5e-324, which is far below the smallest float and has to read as 0.
    float expected = 0;
    std::from_chars(texts[i].data(), texts[i].data() + texts[i].size(), expected);
    EXPECT_EQ(std::memcmp(&read.embeddings[i][0], &expected, sizeof expected), 0) << texts[i];
  }
  // The largest float is about 3.4e38, so 1e39 must be refused instead of turning into infinity.
  // The list above holds 3.4028235e38, the largest value that still fits.
  EXPECT_THAT([] { decode_vector_payload(gz("{\"id\": \"a\", \"e\": [1e39], \"d\": \"\", \"m\": {\"doc_id\": \"a\"}}\n")); },
              ::testing::ThrowsMessage<PayloadError>(HasSubstr("beyond 32-bit floats")));
  // Texts next to the midpoint of two floats, short enough for the quick reading: rounding to a
  // double first lands on the midpoint, and only the text itself says which float is nearer.
  std::string near_ties;
  std::vector<std::string> tie_texts;
  for (int i = 0; i < 2000; ++i) {
    // The fraction is a multiple of 1/2^23, so 1 + fraction is an exact float in [1, 2). The
    // exponent runs from -15 to 14, which spreads f from 2^-15 to just below 2^15.
    const float f = std::ldexp(1.0f + static_cast<float>(random() % (1u << 23)) / (1u << 23), static_cast<int>(random() % 30) - 15);
    // The midpoint of two neighbouring floats needs one bit more than a float holds, so a double
    // stores it exactly. Its 17-digit text can still fall beside it: the midpoint above 1 is
    // 1.000000059604644775..., printed as 1.0000000596046448. That text is slightly larger, so the
    // next float up is nearest, while going through a double gives a tie that rounds down to 1.
    const double midpoint = (static_cast<double>(f) + static_cast<double>(std::nextafter(f, INFINITY))) / 2;
    char text[64];
    std::snprintf(text, sizeof text, "%.17g", i % 2 ? midpoint : -midpoint);
    tie_texts.emplace_back(text);
    near_ties += "{\"id\": \"a\", \"e\": [" + tie_texts.back() + "], \"d\": \"\", \"m\": {\"doc_id\": \"a\"}}\n";
  }
  const auto ties = decode_vector_payload(gz(near_ties));
  for (std::size_t i = 0; i < tie_texts.size(); ++i) {
    float expected = 0;
    std::from_chars(tie_texts[i].data(), tie_texts[i].data() + tie_texts[i].size(), expected);
    EXPECT_EQ(std::memcmp(&ties.embeddings[i][0], &expected, sizeof expected), 0) << tie_texts[i];
  }
}

// Every row of `raw` read by a reader with `parsers` threads, until the end or its first error.
struct ReadBack {
  std::vector<std::string> ids;
  // Stays empty when next() reported the end of the rows; otherwise it holds the message of the
  // error that stopped the reading, and ids holds the rows handed out before it.
  std::string error;
};
ReadBack read_back(const std::string& raw, unsigned parsers) {
  // The two maxima lift the limits on unpacked size and line length, so an error can come only
  // from the stream or the rows. The line reader is declared before the payload reader built on
  // it, so it is destroyed after it.
  GzipLineReader lines = GzipLineReader::from_memory(raw, UINT64_MAX, SIZE_MAX);
  VectorPayloadReader reader(lines, parsers);
  ReadBack out;
  core::ZoneRow row;
  try {
    while (reader.next(row)) out.ids.push_back(row.id);
  } catch (const PayloadError& e) {
    out.error = e.what();
  }
  return out;
}

// Parsers on threads of their own hand rows on in the order of the lines, and the first bad line,
// or a payload cut short, after the rows before it, as one reader does.
TEST(VectorPayload, ParsersAheadHandOnRowsAndErrorsInTheOrderOfTheLines) {
  const auto line = [](int i, const std::string& vector = "[1, 2]") {
    return "{\"id\": \"R" + std::to_string(i) + "\", \"e\": " + vector + ", \"d\": \"\", \"m\": {\"doc_id\": \"R" +
           std::to_string(i) + "\"}}\n";
  };
  const auto payload = [&](int rows, int bad_at, const std::string& bad) {
    std::string text;
    for (int i = 1; i <= rows; ++i) text += i == bad_at ? bad : line(i);
    return gz(text);
  };
  const std::string whole = payload(1000, 0, "");
  const struct {
    const char* name;
    std::string raw;
    // 0 means that the count is not checked. For the payload cut in half, the number of rows that
    // come out depends on how the text was compressed.
    std::size_t rows;  // read before the end or the error
    std::string error;
  } cases[] = {
      {"whole", whole, 1000, ""},
      {"a line that is not JSON", payload(1000, 677, "{\"id\": \n"), 676, "vector payload line 677: "},
      {"a width that differs", payload(1000, 500, line(500, "[1]")), 499, "vector payload line 500: vector width 1"},
      {"a blank line", payload(1000, 130, "\n"), 129, "vector payload line 130: blank line"},
      {"cut short", whole.substr(0, whole.size() / 2), 0, "cut short"},
  };
  for (const auto& c : cases) {
    for (const unsigned parsers : {1u, 3u}) {
      const ReadBack back = read_back(c.raw, parsers);
      const std::string label = std::string(c.name) + " with " + std::to_string(parsers) + " parser(s)";
      if (c.rows > 0) {
        EXPECT_EQ(back.ids.size(), c.rows) << label;
      }
      // Whatever the count, the ids must be R1, R2 and so on without a gap. Rows handed on in the
      // order in which the parsers finish would fail here.
      for (std::size_t i = 0; i < back.ids.size(); ++i) {
        ASSERT_EQ(back.ids[i], "R" + std::to_string(i + 1)) << label;
      }
      if (c.error.empty()) {
        EXPECT_EQ(back.error, "") << label;
      } else {
        EXPECT_THAT(back.error, HasSubstr(c.error)) << label;
      }
    }
    // This also covers the row count of the payload cut short, which has no fixed number above:
    // three parsers must hand on exactly the rows that one does before the error.
    EXPECT_EQ(read_back(c.raw, 3).ids, read_back(c.raw, 1).ids) << c.name;
  }
  // A reader left early ends its parsers.
  GzipLineReader lines = GzipLineReader::from_memory(whole, UINT64_MAX, SIZE_MAX);
  {
    // The inner block destroys the reader after one of 1000 rows, while the line reader still
    // exists. Its destructor therefore has to stop threads that may still have work or be waiting
    // to hand rows on; otherwise the test would hang or crash.
    VectorPayloadReader reader(lines, 3);
    core::ZoneRow row;
    ASSERT_TRUE(reader.next(row));
    EXPECT_EQ(row.id, "R1");
  }
}

std::string read(const stdfs::path& path) { return util::fs::read_file(path); }

// Member names of an archive, in order.
std::vector<std::string> member_names(const std::string& raw) {
  std::vector<std::string> names;
  struct archive* a = archive_read_new();
  archive_read_support_filter_gzip(a);
  archive_read_support_format_tar(a);
  archive_read_open_memory(a, raw.data(), raw.size());
  // The entry belongs to the archive handle and is reused for each header, so every name is copied
  // into a string before the next one is read.
  struct archive_entry* entry = nullptr;
  while (archive_read_next_header(a, &entry) == ARCHIVE_OK) names.emplace_back(archive_entry_pathname(entry));
  archive_read_free(a);
  return names;
}

// An aggregate filled by position, so the order of the fields is part of how the tests use it: the
// fourth value is a symbolic link's target and the fifth a hard link's. Reordering them would
// silently turn one kind of case into another.
struct Member {
  std::string name;
  mode_t type = AE_IFREG;
  std::string content{};
  std::string link{};      // symbolic link target
  std::string hardlink{};  // hard link target
  mode_t perm = 0644;
};

// Builds a gzipped tar in memory with names, links, types and modes exactly as given, which lets
// the tests make archives that dump_dir would not produce from a folder, such as members named
// "./../evil".
std::string archive_of(const std::vector<Member>& members) {
  std::string out;
  struct archive* a = archive_write_new();
  archive_write_set_format_pax(a);
  archive_write_add_filter_gzip(a);
  // Ends the output at the last byte of the compressed stream. By default libarchive would fill up
  // the last block with padding, and the tests depend on the real size when they cut an archive in
  // half or compare it with a limit.
  archive_write_set_bytes_in_last_block(a, 1);
  archive_write_open(
      a, &out, nullptr,
      [](struct archive*, void* data, const void* buffer, size_t length) -> la_ssize_t {
        static_cast<std::string*>(data)->append(static_cast<const char*>(buffer), length);
        return static_cast<la_ssize_t>(length);
      },
      nullptr);
  for (const Member& m : members) {
    struct archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, m.name.c_str());
    archive_entry_set_filetype(entry, m.type);
    archive_entry_set_perm(entry, m.perm);
    // The size is stored in the tar header, so it has to be set before the header is written, and
    // the data that follows must match it.
    archive_entry_set_size(entry, static_cast<la_int64_t>(m.content.size()));
    if (!m.link.empty()) archive_entry_set_symlink(entry, m.link.c_str());
    if (!m.hardlink.empty()) archive_entry_set_hardlink(entry, m.hardlink.c_str());
    archive_write_header(a, entry);
    if (!m.content.empty()) archive_write_data(a, m.content.data(), m.content.size());
    archive_entry_free(entry);
  }
  // Closing writes the end of the tar and the gzip trailer through the callback into out, so it
  // must happen before out is returned.
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

// The rows of table t of a SQLite database.
std::vector<std::string> rows_of(const stdfs::path& db) {
  util::sqlite::Connection connection(db.string(), {.access = util::sqlite::Access::ReadOnly});
  auto stmt = connection.prepare("SELECT v FROM t ORDER BY v");
  std::vector<std::string> rows;
  while (stmt.step()) rows.emplace_back(stmt.text(0));
  return rows;
}

TEST(DirArchive, RoundTripKeepsContentLinksAndSortedOrder) {
  TempDir dir;
  const stdfs::path graph = dir / "graph" / "001";
  stdfs::create_directories(graph);
  // A database in WAL mode whose last commit is still in its log, held open by a writer.
  util::sqlite::Connection writer((graph / "graph.db").string(), {.wal = true});
  // With automatic checkpoints off, the commit stays in graph.db-wal while the writer is open.
  // Copying graph.db by itself would lose the row, which is what the check for "committed" after
  // the restore would reveal.
  writer.exec("PRAGMA wal_autocheckpoint=0; CREATE TABLE t (v TEXT); INSERT INTO t VALUES ('committed')");
  ASSERT_TRUE(stdfs::exists(graph / "graph.db-wal"));
  dir.write(graph / "b" / "x.txt", "x");
  dir.write(graph / "a.sh", "#!/bin/sh\n");
  // Named like a database but holding plain text: it must be archived as an ordinary file, not
  // fail the whole dump.
  dir.write(graph / "notes.db", "not a database");
  stdfs::permissions(graph / "a.sh", stdfs::perms(0777));
  stdfs::create_symlink("b/x.txt", graph / "link");
  const std::string raw = dump_dir(graph);
  // The database travels as one consistent file, without its log.
  EXPECT_THAT(member_names(raw), ElementsAre("./", "./a.sh", "./b/", "./b/x.txt", "./graph.db", "./link", "./notes.db"));

  const stdfs::path target = dir / "restored";
  dir.write(target / "stale.txt", "gone after restore");
  load_dir(target, raw);
  EXPECT_THAT(rows_of(target / "graph.db"), ElementsAre("committed"));
  EXPECT_EQ(read(target / "notes.db"), "not a database");
  EXPECT_EQ(read(target / "b" / "x.txt"), "x");
  EXPECT_EQ(stdfs::read_symlink(target / "link"), "b/x.txt");
  EXPECT_FALSE(stdfs::exists(target / "stale.txt"));
  EXPECT_EQ(stdfs::status(target / "a.sh").permissions() & stdfs::perms(0777), stdfs::perms(0755));
  // Nothing is left beside the target or inside it.
  EXPECT_EQ(std::distance(stdfs::directory_iterator(dir.path()), stdfs::directory_iterator()), 2);
  // The source folder is checked as well as the target, since dump_dir has to make its consistent
  // database copy without leaving work files among the user's data.
  for (const auto& folder : {target, graph}) {
    for (const auto& entry : stdfs::directory_iterator(folder)) {
      EXPECT_FALSE(entry.path().filename().string().starts_with(".snapshot-")) << entry.path();
    }
  }
}

// A temp file of an atomic write is a write under way, or what a killed writer
// left: at any depth, it is never part of what a folder's archive holds.
TEST(DirArchive, TempFilesOfWritesAreNeverArchived) {
  TempDir dir;
  // One temp name carries this process's own id, like a write still under way, and another carries
  // process 1. Both are left out. "sub/m.json.tmp" lacks the id and suffix, so it counts as an
  // ordinary file and stays in the archive.
  const std::string own = std::to_string(::getpid());
  for (const std::string& name : std::vector<std::string>{"projects.json", "projects.json.tmp." + own + "-abcdefgh",
                                                          "sub/m.json", "sub/m.json.tmp.1-0a1b2c3d", "sub/m.json.tmp"}) {
    dir.write(dir / "store" / name, "{}");
  }
  EXPECT_THAT(member_names(dump_dir(dir / "store")),
              ElementsAre("./", "./projects.json", "./sub/", "./sub/m.json", "./sub/m.json.tmp"));
}

TEST(DirArchive, OlderArchivesWithTheLogBesideTheDatabaseStillRestore) {
  TempDir dir;
  const stdfs::path graph = dir / "old";
  stdfs::create_directories(graph);
  // The writer stays open until the test ends. SQLite folds the log into the database and deletes
  // it when the last connection closes, and then there would be no graph.db-wal to put into the
  // archive.
  util::sqlite::Connection writer((graph / "graph.db").string(), {.wal = true});
  writer.exec("PRAGMA wal_autocheckpoint=0; CREATE TABLE t (v TEXT); INSERT INTO t VALUES ('in the log')");
  // Byte for byte, as archives were made before databases were copied consistently.
  const std::string raw = archive_of({{"./", AE_IFDIR},
                                      {"./graph.db", AE_IFREG, read(graph / "graph.db")},
                                      {"./graph.db-wal", AE_IFREG, read(graph / "graph.db-wal")}});
  load_dir(dir / "restored", raw);
  EXPECT_THAT(rows_of(dir / "restored" / "graph.db"), ElementsAre("in the log"));
}

TEST(DirArchive, MissingFolderGivesNothingAndNothingChangesNothing) {
  TempDir dir;
  // An empty string stands for "no folder", and loading it leaves the target alone. An existing
  // but empty folder gives an archive with the single member "./", and loading that empties the
  // target. Mixing up the two would either wipe data or keep stale files.
  EXPECT_EQ(dump_dir(dir / "absent"), "");
  dir.write("keep/f", "1");
  load_dir(dir / "keep", "");
  EXPECT_EQ(read(dir / "keep" / "f"), "1");
  stdfs::create_directories(dir / "empty");
  const std::string raw = dump_dir(dir / "empty");
  EXPECT_THAT(member_names(raw), ElementsAre("./"));
  load_dir(dir / "keep", raw);
  EXPECT_TRUE(stdfs::is_empty(dir / "keep"));
}

TEST(DirArchive, EscapingAndSpecialMembersAreRefusedAndTheFolderStaysAsItWas) {
  const struct {
    const char* label;
    std::vector<Member> members;
    const char* message;
  } cases[] = {
      {"dot-dot name", {{"./ok", AE_IFREG, "1"}, {"./../evil", AE_IFREG, "x"}}, "climbs out"},
      {"dot-dot in the middle", {{"a/../../evil", AE_IFREG, "x"}}, "climbs out"},
      {"absolute link", {{"./link", AE_IFLNK, "", "/etc/passwd"}}, "link leading outside"},
      {"link climbing out", {{"./sub/", AE_IFDIR}, {"./sub/link", AE_IFLNK, "", "../../outside"}}, "link leading outside"},
      {"hard link", {{"./f", AE_IFREG, "1"}, {"./h", AE_IFREG, "", "", "./f"}}, "hard link"},
      {"hard link out", {{"./h", AE_IFREG, "", "", "/etc/passwd"}}, "hard link"},
      {"fifo", {{"./pipe", AE_IFIFO}}, "device, FIFO or socket"},
      {"character device", {{"./null", AE_IFCHR}}, "device, FIFO or socket"},
      {"block device", {{"./disk", AE_IFBLK}}, "device, FIFO or socket"},
      {"write through an earlier link", {{"./l", AE_IFLNK, "", "sub"}, {"./sub/", AE_IFDIR}, {"./l/f", AE_IFREG, "x"}},
       "not a folder"},
  };
  // Each case starts from a fresh folder that holds an old graph.db. In the first case the valid
  // "./ok" comes before the bad member, so checking members one by one while writing into the
  // target would already have changed it; the folder may be replaced only once the whole archive
  // has passed.
  for (const auto& c : cases) {
    TempDir dir;
    const stdfs::path target = dir / "graph";
    dir.write(target / "graph.db", "old");
    try {
      load_dir(target, archive_of(c.members));
      ADD_FAILURE() << c.label << " was extracted";
    } catch (const PayloadError& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.message)) << c.label;
    }
    EXPECT_EQ(read(target / "graph.db"), "old") << c.label;
    // The one entry allowed is the target itself, so a refused load must also remove whatever it
    // unpacked beside it. The "evil" path checked next is where both dot-dot names would land if
    // they were resolved from the target.
    EXPECT_EQ(std::distance(stdfs::directory_iterator(dir.path()), stdfs::directory_iterator()), 1) << c.label;
    EXPECT_FALSE(stdfs::exists(dir / "evil")) << c.label;
  }
}

TEST(DirArchive, LeadingSlashIsDroppedAndModesAreCut) {
  TempDir dir;
  load_dir(dir / "t", archive_of({{"/abs/file", AE_IFREG, "a", "", "", 06777},
                                  {"./noexec", AE_IFREG, "b", "", "", 0077},
                                  {"./inside", AE_IFLNK, "", "abs/file"}}));
  EXPECT_EQ(read(dir / "t" / "abs" / "file"), "a");
  // 06777 loses the setuid and setgid bits and the write permission of group and others, leaving
  // 0755. 0077 gives the owner nothing: the file ends up readable and writable for the owner, and
  // no execute bit survives although group and others had one.
  EXPECT_EQ(stdfs::status(dir / "t" / "abs" / "file").permissions(), stdfs::perms(0755));
  EXPECT_EQ(stdfs::status(dir / "t" / "noexec").permissions(), stdfs::perms(0644));
  EXPECT_EQ(read(dir / "t" / "inside"), "a");
}

TEST(DirArchive, TruncatedArchiveLeavesTheFolder) {
  TempDir dir;
  dir.write("g/keep", "1");
  std::string raw = archive_of({{"./big", AE_IFREG, std::string(100000, 'x')}});
  raw.resize(raw.size() / 2);
  EXPECT_THROW(load_dir(dir / "g", raw), PayloadError);
  EXPECT_EQ(read(dir / "g" / "keep"), "1");
}

TEST(DirArchive, AnArchiveThatUnpacksFarBeyondItsSizeIsRefused) {
  TempDir dir;
  dir.write("g/keep", "1");
  // Members that hold nothing pass the byte bound, yet each is an entry on disk.
  std::vector<Member> flood(100001, Member{"./zeros/", AE_IFDIR});
  // Both archives go just past a limit: 65 MiB against 64, and 100,001 members against 100,000.
  // The flood repeats one folder name, so members must be counted as they are read, not by what
  // ends up on disk.
  const struct {
    std::string label;
    std::string bomb;
    std::string message;
  } cases[] = {
      // 65 MiB of zeros pack into well under a megabyte.
      {"bytes", archive_of({{"./zeros", AE_IFREG, std::string(65u << 20, '\0')}}), "files unpack to more than 64 MiB"},
      {"members", archive_of(flood), "it holds more than 100000 members"},
  };
  for (const auto& c : cases) {
    // Checks the premise of the case: the archive is under 1 MiB, so a refusal comes from what it
    // unpacks to and not from its own size.
    ASSERT_LT(c.bomb.size(), 1u << 20) << c.label;
    EXPECT_THAT([&] { load_dir(dir / "g", c.bomb); },
                ::testing::ThrowsMessage<PayloadError>(
                    ::testing::AllOf(HasSubstr(c.message), HasSubstr("far more than its size allows"))))
        << c.label;
    EXPECT_EQ(read(dir / "g" / "keep"), "1") << c.label;
    EXPECT_FALSE(stdfs::exists(dir / "g" / "zeros")) << c.label;
  }
}

TEST(GzipLines, LongLinesAndOversizedContentAreRefused) {
  // Unpacks to 111 bytes in lines of 5, 100 and 4 characters, the last without a line break.
  // Limits of 1000 bytes and 200 per line let it through; 50 per line stops at the second line,
  // and 60 bytes in total is exceeded even though each line is short enough.
  const std::string data = gz("short\n" + std::string(100, 'x') + "\nlast");
  {
    GzipLineReader lines = GzipLineReader::from_memory(data, 1000, 200);
    std::string line;
    std::vector<std::string> all;
    while (lines.next(line)) all.push_back(line);
    EXPECT_THAT(all, ElementsAre("short", std::string(100, 'x'), "last"));
  }
  const struct {
    std::uint64_t max_output;
    std::size_t max_line;
    const char* message;
  } cases[] = {{1000, 50, "a line is longer than"}, {60, 200, "payload unpacks to more than"}};
  for (const auto& c : cases) {
    GzipLineReader lines = GzipLineReader::from_memory(data, c.max_output, c.max_line);
    std::string line;
    EXPECT_THAT([&] { while (lines.next(line)) {} }, ::testing::ThrowsMessage<PayloadError>(HasSubstr(c.message)));
  }
}

}  // namespace
}  // namespace tovik::snapshot
