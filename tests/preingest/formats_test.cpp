// Every supported format through the real converters, on small files made
// here; and hostile files, each a per-file failure with its reason.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <set>

#include "support/build_paths.h"
#include "support/every_credential.h"
#include "support/office_files.h"
#include "support/temp_dir.h"
#include "tovik/preingest/convert.h"
#include "tovik/preingest/converters/budget.h"
#include "tovik/util/env.h"
#include "tovik/util/fs.h"
#include "tovik/util/text.h"

namespace tovik::preingest {
namespace {

namespace stdfs = std::filesystem;
using ::testing::AnyOf;
using ::testing::HasSubstr;
using testing::TempDir;

// The runs of spaces line the columns up on the page; the same page is converted alone and inside
// bundle.zip.
const std::vector<std::string> kPdfLines = {"Service ownership table", "Component     Owner       Port",
                                            "ledger        payments    7301", "gateway       platform    8443"};

// Making the files takes real tools, pandoc among them, so it is done once and the folder is
// shared by the tests. A test that writes into it must use names of its own, as the hostile files
// do with their subfolder, and must leave the files made here as they are.
class OfficeFormats : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    const stdfs::path d = dir_->path();
    dir_->write(d / "table.pdf", testing::pdf_of_lines(kPdfLines));
    dir_->write(d / "guide.docx", testing::pandoc_document(
                                "# Deployment guide\n\nThe canary stage lasts *forty minutes*.\n\n| Stage | Owner |\n|---|---|\n"
                                "| canary | release team |\n",
                                "docx"));
    // The notes block becomes speaker notes, which are expected under "### Notes" in the Markdown.
    dir_->write(d / "deck.pptx", testing::pandoc_document(
                               "# Roadmap\n\nQuarterly goals for the ledger.\n\n::: notes\nSpeaker reminder: mention the audit.\n:::\n",
                               "pptx"));
    dir_->write(d / "budget.xlsx", testing::xlsx_workbook({{"Costs", {{"Item", "Amount"}, {"servers", "1200"}}},
                                                     {"Staff", {{"Name", "Role"}, {"Mira", "on-call lead"}}}}));
    dir_->write(d / "page.html", "<html><head><script>var x = 'hidden';</script></head><body><h1>Runbook</h1>"
                           "<p>Restart the <b>indexer</b> first.</p></body></html>");
    dir_->write(d / "old.htm", "<html><body><p>Legacy page about quotas.</p></body></html>");
    // The comma inside quotes must stay in one cell, and the pipe must come out escaped, since a
    // bare pipe would start a new column in a Markdown table.
    dir_->write(d / "data.csv", "name,limit\n\"alpha, inc\",10\nbeta|pipe,20\n");
    dir_->write(d / "config.json", "{\"retention_days\": 30}");
    dir_->write(d / "events.jsonl", "{\"event\": \"deploy\"}\n{\"event\": \"rollback\"}\n");
    dir_->write(d / "feed.xml", "<?xml version=\"1.0\"?><feed><title>Release notes feed</title></feed>");
    dir_->write(d / "mail.eml", testing::mail_with_attachment("Outage review", "The root cause was an expired certificate.",
                                                        "timeline.csv", "time,event\n10:00,alert fired\n"));
    dir_->write(d / "drawing.vsdx", testing::vsdx_drawing({"Load balancer", "Billing service"}));
    // One archive covers the ways an entry is treated: text, a table, a PDF that needs a
    // converter, an archive within the archive, and an unsupported suffix that is left out without
    // failing the rest.
    dir_->write(d / "bundle.zip", testing::zip_archive({{"docs/readme.md", "# Bundle\n\nZipped note about failover.\n"},
                                                  {"docs/table.csv", "k,v\nregion,eu-west\n"},
                                                  {"docs/owners.pdf", testing::pdf_of_lines(kPdfLines)},
                                                  {"docs/inner.zip", testing::zip_archive({{"deep.txt", "Nested archive note.\n"}})},
                                                  {"docs/picture.exe", "MZ not converted"}}));
    dir_->write(d / "notes.md", "# Notes\n\nPlain markdown kept as it is.\n");
    dir_->write(d / "notes.markdown", "Markdown by its long name.\n");
    dir_->write(d / "notes.rst", "Title\n=====\n\nRestructured text.\n");
    dir_->write(d / "notes.txt", "Plain text file.\n");
    // ImagesAreReadByOcr looks for words drawn here, so change both together.
    images_ = new std::vector<stdfs::path>(testing::text_images({"INVOICE NUMBER 4711", "TOTAL DUE 950 EUR"}, d / "img"));
    // Legacy binary formats no Debian tool writes: tiny committed files (make_ole_fixtures.py).
    for (const char* name : {"legacy.xls", "legacy.ppt", "message.msg"}) {
      stdfs::copy_file(testing::fixtures_dir() / "office" / name, d / name);
    }
  }
  static void TearDownTestSuite() {
    delete images_;
    delete dir_;
  }
  static stdfs::path file(const std::string& name) { return dir_->path() / name; }

  static TempDir* dir_;
  static std::vector<stdfs::path>* images_;
};

TempDir* OfficeFormats::dir_ = nullptr;
std::vector<stdfs::path>* OfficeFormats::images_ = nullptr;

TEST_F(OfficeFormats, EveryFormatConvertsToMarkdownHoldingItsText) {
  struct Case {
    std::string name;
    std::vector<std::string> expected;
  };
  // Pieces with marks, such as "## Costs" or "| servers | 1200 |", check the structure and not
  // just the words. An entry of a nested archive gets a heading of its own, as "## deep.txt" shows
  // beside "## docs/inner.zip".
  const std::vector<Case> cases = {
      {"table.pdf", {"ledger", "payments", "7301"}},
      {"guide.docx", {"Deployment guide", "forty minutes", "| canary"}},
      {"deck.pptx", {"Roadmap", "Quarterly goals", "### Notes", "Speaker reminder"}},
      {"budget.xlsx", {"## Costs", "| servers | 1200 |", "## Staff", "| Mira | on-call lead |"}},
      {"page.html", {"# Runbook", "**indexer**"}},
      {"old.htm", {"Legacy page about quotas."}},
      {"data.csv", {"| name | limit |", "| alpha, inc | 10 |", "beta\\|pipe"}},
      {"config.json", {"```json", "retention_days"}},
      {"events.jsonl", {"rollback"}},
      {"feed.xml", {"Release notes feed"}},
      {"mail.eml", {"# Outage review", "ana@example.com", "expired certificate", "## Attachment: timeline.csv",
                    "| 10:00 | alert fired |"}},
      {"drawing.vsdx", {"Load balancer", "Billing service"}},
      {"bundle.zip", {"## docs/readme.md", "failover", "## docs/table.csv", "| region | eu-west |", "## docs/owners.pdf",
                      "7301", "## docs/inner.zip", "## deep.txt", "Nested archive note."}},
      {"notes.md", {"Plain markdown kept as it is."}},
      {"notes.markdown", {"Markdown by its long name."}},
      {"notes.rst", {"Restructured text."}},
      {"notes.txt", {"Plain text file."}},
      {"legacy.xls", {"Quarter", "revenue"}},
      {"legacy.ppt", {"Legacy deck"}},
      {"message.msg", {"Budget approval", "approved", "ana@example.com"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(stdfs::exists(file(c.name))) << "fixture missing";
    const ConvertResult r = convert_file(file(c.name));
    ASSERT_TRUE(r.ok) << (r.warnings.empty() ? "" : r.warnings[0]);
    for (const auto& text : c.expected) EXPECT_THAT(r.md_text, HasSubstr(text));
  }
  EXPECT_THAT(convert_file(file("page.html")).md_text, ::testing::Not(HasSubstr("hidden")));
  EXPECT_THAT(convert_file(file("bundle.zip")).md_text, ::testing::Not(HasSubstr("MZ")));
}

TEST_F(OfficeFormats, ImagesAreReadByOcr) {
  // Eight is the number of image suffixes in the supported list. Without this check an empty list
  // would let the loop pass with nothing tested.
  ASSERT_GE(images_->size(), 8u) << "every image format is made here";
  for (const auto& image : *images_) {
    SCOPED_TRACE(image.filename().string());
    const ConvertResult r = convert_file(image);
    ASSERT_TRUE(r.ok) << (r.warnings.empty() ? "" : r.warnings[0]);
    EXPECT_THAT(r.md_text, HasSubstr("4711"));
    EXPECT_THAT(r.md_text, HasSubstr("TOTAL"));
  }
}

TEST_F(OfficeFormats, HostileFilesAreFailuresOfThatFileWithTheirReason) {
  const stdfs::path d = dir_->path() / "hostile";
  // ok.md is harmless and comes first, yet the archive as a whole has to fail: one escaping entry
  // refuses all of it.
  dir_->write(d / "slip.zip", testing::zip_archive({{"ok.md", "fine\n"}, {"../../escaped.md", "# owned\n"}}));
  dir_->write(d / "absolute.zip", testing::zip_archive({{"/etc/cron.d/x.md", "# owned\n"}}));
  // 30 MiB of one letter packs into a small file but goes past the 20 MiB limit for a single entry
  // once inflated.
  dir_->write(d / "bomb.zip", testing::zip_archive({{"huge.txt", std::string(30u << 20, 'A')}}));
  std::string nested = testing::zip_archive({{"inner.md", "deep\n"}});
  // Four wraps around the first archive make five in all: the outermost holds level.zip four deep,
  // one more than the limit of 3.
  for (int i = 0; i < 4; ++i) nested = testing::zip_archive({{"level.zip", nested}});
  dir_->write(d / "nested.zip", nested);
  dir_->write(d / "fake.pdf", "this is not a PDF at all");
  dir_->write(d / "empty.docx", "");
  // The workbook XML breaks off inside the sheet tag, so the archive opens and the failure comes
  // from the XML parser.
  dir_->write(d / "broken.xlsx", testing::zip_archive({{"xl/workbook.xml", "<workbook><sheets><sheet name='a' r:id='rId1'"},
                                                         {"xl/_rels/workbook.xml.rels", "<Relationships/>"}}));
  dir_->write(d / "nothing.png", "");
  // A scan of nothing: a blank page.
  const auto blank = testing::text_images({" "}, d / "blank");
  // front() on an empty list is undefined behaviour, hence the guard.
  if (!blank.empty()) stdfs::copy_file(blank.front(), d / "blank.png");
  struct Case {
    std::string name;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"slip.zip", "escapes the archive: ../../escaped.md"},
      {"absolute.zip", "escapes the archive: /etc/cron.d/x.md"},
      {"bomb.zip", "larger than 20 MiB uncompressed"},
      {"nested.zip", "nested more than 3 deep"},
      {"fake.pdf", "pdftotext failed"},
      {"empty.docx", "unreadable archive"},
      {"broken.xlsx", "malformed XML"},
      {"nothing.png", "image size cannot be read from its header"},
      {"blank.png", "conversion produced empty output"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ConvertResult r = convert_file(d / c.name);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.confidence, 0.0);
    ASSERT_EQ(r.warnings.size(), 1u);
    EXPECT_THAT(r.warnings[0], HasSubstr(c.reason));
  }
  // Two levels up from a folder inside hostile is the suite's folder, where the entry would have
  // landed had it been unpacked there by its name.
  EXPECT_FALSE(stdfs::exists(d.parent_path() / "escaped.md"));

  // Entities of a document type are never expanded, nor external ones fetched.
  const std::string doctype =
      "<?xml version=\"1.0\"?><!DOCTYPE w [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;\">"
      "<!ENTITY c SYSTEM \"file:///etc/passwd\">]>";
  // Cell A1 has type s and value 0, so its text is the first shared string, and the three
  // references reach the Markdown through that lookup. Expanded, b would give six times ten
  // letters, 60 in all, and c the text of a local file. The predefined &amp; still turns into "&",
  // while b and c stay as written.
  dir_->write(d / "entities.xlsx",
        testing::zip_archive({{"xl/workbook.xml", doctype + "<workbook><sheets><sheet name=\"s\" r:id=\"rId1\"/></sheets></workbook>"},
                              {"xl/_rels/workbook.xml.rels", "<Relationships><Relationship Id=\"rId1\" Target=\"worksheets/sheet1.xml\"/></Relationships>"},
                              {"xl/sharedStrings.xml", doctype + "<sst><si><t>&b; &c; &amp;</t></si></sst>"},
                              {"xl/worksheets/sheet1.xml", "<worksheet><sheetData><row><c r=\"A1\" t=\"s\"><v>0</v></c></row></sheetData></worksheet>"}}));
  const ConvertResult entities = convert_file(d / "entities.xlsx");
  EXPECT_THAT(entities.md_text, HasSubstr("&b; &c; &"));
  EXPECT_THAT(entities.md_text, ::testing::Not(HasSubstr("aaaa")));
  // A password file normally has an entry for root, so "root:" would show that the external entity
  // had been read.
  EXPECT_THAT(entities.md_text, ::testing::Not(HasSubstr("root:")));
}

TEST_F(OfficeFormats, ConverterThatHangsOrCrashesIsAFailureOfThatFile) {
  TempDir bin;
  // A converter that never ends by itself meets the file's time budget, however busy the machine;
  // the others end by themselves, so they run under the default budget, far beyond what they need.
  util::fs::atomic_write(bin / "pdftotext", "#!/bin/sh\nexec sleep infinity\n", {.new_file_mode = 0755});
  // The shell sends the signal to itself, so the parent sees a child ended by signal 11 and not an
  // exit code.
  util::fs::atomic_write(bin / "pandoc", "#!/bin/sh\nkill -SEGV $$\n", {.new_file_mode = 0755});
  // 80,000,000 bytes are more than the cap of 64 MiB, which is 67,108,864, and the output is
  // finite, so the script ends even if the cap is not enforced.
  util::fs::atomic_write(bin / "tesseract", "#!/bin/sh\nhead -c 80000000 /dev/zero\n", {.new_file_mode = 0755});
  // The scripts are found first, and the system folders stay on the path because the scripts call
  // sleep and head.
  util::env::ScopedVar path("PATH", bin.path().string() + ":/usr/bin:/bin");
  // Clearing the variable keeps a value from the surrounding environment out of the conversions
  // that use the default budget.
  util::env::ScopedVar timeout("TOVIK_CONVERT_TIMEOUT", std::nullopt);
  converters::Limits one_second = converters::default_limits();
  one_second.time = std::chrono::seconds(1);
  // exec in the script turns the shell into sleep, so ending the converter leaves no child of the
  // shell behind.
  const auto hung = convert_file(file("table.pdf"), one_second);
  EXPECT_FALSE(hung.ok);
  // Named "pdftotext" once it started; a machine too busy to start it within the second names the file's work.
  EXPECT_THAT(hung.warnings.at(0), AnyOf(HasSubstr("pdftotext went past the file's time budget of 1 s"),
                                         HasSubstr("conversion went past the file's time budget of 1 s")));
  const auto crashed = convert_file(file("guide.docx"));
  EXPECT_THAT(crashed.warnings.at(0), HasSubstr("pandoc crashed (signal 11)"));
  if (!images_->empty()) {
    // A deadline no load reaches: only the output cap can end this one.
    util::env::ScopedVar patient("TOVIK_CONVERT_TIMEOUT", "600");
    const auto flood = convert_file(images_->front());
    EXPECT_THAT(flood.warnings.at(0), HasSubstr("tesseract printed more than 64 MiB"));
  }
}

// A parser of untrusted files signs in nowhere: it holds none of this process's credentials, and
// whatever it prints of one reaches the file's warning masked.
TEST(ConverterChildren, HoldNoCredentialAndWhatTheySayIsMasked) {
  // Has to exist before the conversion starts, so that the credentials are in this process when
  // the child's environment is made.
  const testing::EveryCredentialSet credentials;
  TempDir dir;
  // The script writes the environment it got to a file, then prints the credentials to stderr and
  // fails, which sends that text into the warning. One run thus tests both what the child receives
  // and what is let through from it.
  util::fs::atomic_write(dir / "pdftotext",
                         "#!/bin/sh\nenv > '" + (dir / "converter.env").string() + "'\n" + credentials.print_all() +
                             " >&2\nexit 1\n",
                         {.new_file_mode = 0755});
  util::env::ScopedVar path("PATH", dir.path().string() + ":/usr/bin:/bin");
  const auto failed = convert_file(dir.write("scan.pdf", "%PDF-1.4\n"));
  EXPECT_FALSE(failed.ok);
  EXPECT_THAT(failed.warnings.at(0), HasSubstr("pdftotext failed (exit 1): [REDACTED]"));
  EXPECT_EQ(credentials.leaked_in(failed.warnings.at(0)), "");
  // An empty set from the child's own dump shows that nothing was handed down; a masked warning
  // alone would not.
  EXPECT_EQ(credentials.held(util::fs::read_file(dir / "converter.env")), std::set<std::string>{});
}

TEST_F(OfficeFormats, MissingConverterNamesItAndItsPackage) {
  TempDir empty;
  // An empty folder as the whole path makes the lookup of a converter fail, whatever is installed
  // on the machine.
  util::env::ScopedVar path("PATH", empty.path().string());
  struct Case {
    std::string name, tool, package;
  };
  for (const auto& c : std::vector<Case>{{"table.pdf", "pdftotext", "poppler-utils"},
                                         {"guide.docx", "pandoc", "pandoc"},
                                         {"legacy.xls", "xls2csv", "catdoc"},
                                         {"drawing.vsdx", "vsd2text", "libvisio-tools"}}) {
    SCOPED_TRACE(c.name);
    // The files get names such as table.PDF and hold a single x, so a missing converter has to be
    // reported ahead of the bad content. The message is expected to name the suffix in upper case,
    // as in ".PDF".
    const stdfs::path upper = empty.path() / (stdfs::path(c.name).stem().string() + util::text::ascii_upper(file_suffix(c.name)));
    empty.write(upper, "x");
    try {
      convert_file(upper);
      ADD_FAILURE() << "no error";
    } catch (const ConverterMissingError& e) {
      EXPECT_THAT(e.what(), HasSubstr("The '" + c.tool + "' converter is required to convert '" +
                                      util::text::ascii_upper(file_suffix(c.name)) + "' files.\nInstall it with:  "));
      EXPECT_THAT(e.what(), HasSubstr(c.package));
    }
  }
  // Text formats need no converter.
  EXPECT_TRUE(convert_file(file("notes.md")).ok);
  EXPECT_TRUE(convert_file(file("data.csv")).ok);
}

}  // namespace
}  // namespace tovik::preingest
