// A PDF converted and ingested whose conversion then fails once it was touched (its converter ends
// in error, or runs past TOVIK_CONVERT_TIMEOUT): on every road that converts it (tovik-ingest
// specs, incremental and --full, devops and all, tovik-convert alone, the server's ingest_path and
// the scheduler's sync of a board) its staged copy and its documents stay and are served, the run
// names the failure and counts the file as not converted, and removes nothing.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/ingest/ingest_home.h"
#include "tovik/preingest/source_index.h"
#include "tovik/preingest/staging.h"
#include "tovik/sources/binding_store.h"
#include "tovik/util/env.h"
#include "tovik/util/fs.h"
#include "tovik/util/process.h"

namespace tovik::testing::ingest_e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using nlohmann::json;
using tovik::util::env::ScopedVar;

enum class Road { Specs, SpecsFull, Devops, All, Convert, IngestPath, Scheduler };

struct Case {
  std::string name;
  Road road;
  std::string mode;  // how the converter fails: "fail" (exit 1) or "hang" (past the time-out)
};

// A PDF whose text, as the converter stand-in prints it, is the Markdown after its first line.
std::string pdf_of(const std::string& markdown) { return "%PDF-1.4\n" + markdown; }

const std::string kSpec = "---\nid: SPEC-RETRY\ntitle: Payment retries\n---\n# Payment retries\n\n"
                          "A declined payment is retried after thirty seconds.\n";
const std::string kWorkItem = "---\nid: WI-900\ntitle: Retry runbook\nwork_item_type: Task\nstate: Active\n---\n"
                              "## Description\nA declined payment is retried after thirty seconds.\n";

class ConversionFailure {
 public:
  ConversionFailure()
      : path_("PATH", (h.root() / "bin").string() + ":" + util::env::get("PATH").value_or("/usr/bin:/bin")),
        roots_("TOVIK_INGEST_PATH_ROOTS", h.root().string()),
        specs_dir_("TOVIK_SPECS_SOURCE_DIR", handbook().string()),
        bugs_dir_("TOVIK_BUGS_SOURCE_DIR", (h.sample() / "bugs").string()),
        devops_dir_("TOVIK_DEVOPS_SOURCE_DIR", board().string()) {
    stdfs::create_directories(h.root() / "bin");
    stdfs::create_directories(handbook());
    stdfs::create_directories(board());
    // The converter stand-in: as "mode" says, it prints the PDF's text, fails as a damaged PDF
    // does (or saying what said_file() holds), prints nothing, or runs until it is stopped.
    util::fs::atomic_write(h.root() / "bin" / "pdftotext",
                           "#!/bin/sh\ncase \"$(cat '" + mode_file().string() +
                               "')\" in\nfail) echo \"Syntax Error: Couldn't read xref table\" >&2; exit 1;;\n"
                               "said) cat '" + said_file().string() + "' >&2; exit 1;;\n"
                               "empty) exit 0;;\nhang) exec sleep 600;;\nesac\ntail -n +2 \"$4\"\n",
                           {.new_file_mode = 0755});
    set_mode("ok");
    util::fs::atomic_write(handbook() / "guide.md", "---\nid: GUIDE-1\n---\n# Guide\n\nHow we work.\n");
    util::fs::atomic_write(handbook() / "retries.pdf", pdf_of(kSpec));
    stdfs::copy_file(h.sample() / "devops" / "WI-1201.md", board() / "WI-1201.md");
    util::fs::atomic_write(board() / "runbook.pdf", pdf_of(kWorkItem));
  }

  stdfs::path handbook() const { return h.root() / "handbook"; }
  stdfs::path board() const { return h.root() / "board"; }
  stdfs::path mode_file() const { return h.root() / "bin" / "mode"; }
  // What the stand-in says as it fails in mode "said".
  stdfs::path said_file() const { return h.root() / "bin" / "said"; }
  void set_mode(const std::string& mode) const { util::fs::atomic_write(mode_file(), mode); }

  // The PDFs rewritten with new bytes: their converted results no longer stand.
  void touch_pdfs() const {
    util::fs::atomic_write(handbook() / "retries.pdf", pdf_of(kSpec + "\nRevised.\n"));
    util::fs::atomic_write(board() / "runbook.pdf", pdf_of(kWorkItem + "\nRevised.\n"));
  }

  // The results of `calls` in one stdio session of the real tovik-server for the project.
  std::vector<json> serve(const std::vector<ToolCall>& calls) const {
    const auto run = serve_session(h, "larkspur", calls);
    EXPECT_EQ(run.status, 0) << run.err;
    return stdio_session_results(run.out, calls.size());
  }

  // What the server serves for the spec of the handbook's PDF; "" when it is not found.
  std::string served_spec() const {
    const json reply = serve({{"get_spec", {{"spec_id", "SPEC-RETRY"}}}}).front();
    return reply.value("match", "") == "exact" ? reply["hits"].dump() : std::string();
  }

  // One `tovik-ingest specs` of the handbook with `extra` options, which ends with 0; what it said.
  std::string ingest_specs(std::vector<std::string> extra = {}) const {
    std::vector<std::string> args = {"specs", "--path", handbook().string(), "--project", "larkspur"};
    args.insert(args.end(), extra.begin(), extra.end());
    const CliRun r = h.run(args);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    return r.out + r.err;
  }

  IngestHome h;

 private:
  ScopedVar path_, roots_, specs_dir_, bugs_dir_, devops_dir_;
};

// A board binding whose exporter mirrors the board folder, synced by one pass of the scheduler.
class BoardSync {
 public:
  explicit BoardSync(const ConversionFailure& f)
      : f_(f),
        exporter_("TOVIK_EXPORT_DEVOPS_PATH", (f.h.root() / "export_devops").string()),
        token_("AZURE_DEVOPS_PAT_LARKSPUR", "board-token-of-the-test"),
        no_pause_("TOVIK_SCHED_BACKOFF_BASE", "0"),
        one_attempt_("TOVIK_SCHED_MAX_RETRIES", "1") {
    util::fs::atomic_write(f.h.root() / "export_devops",
                           "#!/bin/sh\nset -e\nmkdir -p \"$TOVIK_DEVOPS_MIRROR_DIR\"\ncp '" + f.board().string() +
                               "'/* \"$TOVIK_DEVOPS_MIRROR_DIR/\"\n",
                           {.new_file_mode = 0755});
    const CliRun linked = f.h.run({"link-devops", "--project", "larkspur", "--root-id", "1", "--interval", "3600"});
    EXPECT_EQ(linked.status, 0) << linked.err;
  }

  // One pass of the scheduler, with the binding due.
  CliRun tick() const {
    const stdfs::path store = f_.h.store();
    auto binding = sources::get_binding(store, "larkspur", "devops");
    binding->last_run.reset();
    // Stored afresh: a binding stored again keeps its last run.
    sources::remove_binding(store, "larkspur", "devops");
    sources::put_binding(store, *binding);
    return f_.h.run_program(kScheduler, {"--location", "cloud", "--once"});
  }

 private:
  const ConversionFailure& f_;
  ScopedVar exporter_, token_, no_pause_, one_attempt_;
};

TEST(IngestE2E, AFileWhoseConversionNowFailsKeepsItsDocumentsOnEveryRoad) {
  const std::vector<Case> cases = {
      {"tovik-ingest specs", Road::Specs, "fail"},
      {"tovik-ingest specs --full", Road::SpecsFull, "hang"},
      {"tovik-ingest devops", Road::Devops, "hang"},
      {"tovik-ingest all", Road::All, "fail"},
      {"tovik-convert", Road::Convert, "hang"},
      {"ingest_path", Road::IngestPath, "fail"},
      {"scheduler sync", Road::Scheduler, "fail"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " (" + c.mode + ")");
    ConversionFailure f;
    const IngestHome& h = f.h;
    const bool devops = c.road == Road::Devops || c.road == Road::Scheduler;
    const std::string file = devops ? "runbook.pdf" : "retries.pdf";
    const std::optional<BoardSync> sync = c.road == Road::Scheduler ? std::optional<BoardSync>(f) : std::nullopt;
    // One run of the road; its status and what it said.
    const auto run = [&](bool first) -> CliRun {
      switch (c.road) {
        case Road::Specs: return h.run({"specs", "--path", f.handbook().string(), "--project", "larkspur"});
        case Road::SpecsFull:
          return h.run({"specs", "--path", f.handbook().string(), "--project", "larkspur", "--full"});
        case Road::Devops:
          return h.run({"devops", "--path", f.board().string(), "--project", "larkspur"});
        case Road::All: return h.run({"all", "--project", "larkspur"});
        case Road::Convert:
          if (first) return h.run({"specs", "--path", f.handbook().string(), "--project", "larkspur"});
          return h.run_program(kConvert, {"--src", f.handbook().string(), "--axis", "specs", "--project", "larkspur"});
        case Road::IngestPath: {
          const json reply = f.serve({{"ingest_path", {{"path", f.handbook().string()}, {"axis", "specs"}}}}).front();
          return {reply.value("exit_code", -1), reply.dump(), reply.value("log_tail", "")};
        }
        case Road::Scheduler: return sync->tick();
      }
      return {};
    };
    // The text the server serves for the file's document, found by its id; "" when it is not found.
    const auto served = [&] {
      const json reply = f.serve({devops ? ToolCall{"get_devops_item", {{"work_item_id", "WI-900"}}}
                                         : ToolCall{"get_spec", {{"spec_id", "SPEC-RETRY"}}}})
                             .front();
      return reply.value("match", "") == "exact" ? reply["hits"].dump() : std::string();
    };

    const CliRun first = run(true);
    ASSERT_EQ(first.status, 0) << first.out << first.err;
    ASSERT_THAT(served(), HasSubstr("retried after thirty seconds"));

    f.touch_pdfs();
    f.set_mode(c.mode);
    std::optional<ScopedVar> timeout;
    if (c.mode == "hang") timeout.emplace("TOVIK_CONVERT_TIMEOUT", "1");
    const std::string said = c.mode == "fail" ? "converter error: pdftotext failed (exit 1): Syntax Error: Couldn't "
                                                "read xref table"
                                              : "converter error: pdftotext went past the file's time budget of 1";
    // Twice: the second conversion finds the record of the first failure.
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round);
      const CliRun r = run(false);
      const std::string text = r.out + r.err;
      if (c.road == Road::Convert) {
        // A conversion with a file that failed ends with 1, as it always has.
        EXPECT_EQ(r.status, 1) << text;
        EXPECT_THAT(r.out, HasSubstr("  - " + file + ": " + said));
        EXPECT_THAT(r.out, HasSubstr("; its earlier staged copy is kept\n"));
      } else {
        EXPECT_EQ(r.status, 0) << text;
        EXPECT_THAT(text, HasSubstr(": the conversion of "));
        EXPECT_THAT(text, HasSubstr(" failed for 1 file(s): " + file + " (" + said));
        EXPECT_THAT(text, HasSubstr("— what they gave before stays staged and stored, and the next run converts them "
                                    "again."));
        EXPECT_THAT(text, HasSubstr("; 1 file(s) not converted (earlier documents kept)"));
      }
      EXPECT_THAT(text, Not(HasSubstr("1 removed")));
      const std::string text_served = served();
      EXPECT_THAT(text_served, HasSubstr("retried after thirty seconds"));
      EXPECT_THAT(text_served, Not(HasSubstr("Revised.")));
    }

    // Converted again once its converter works: the revised text is what is served.
    timeout.reset();
    f.set_mode("ok");
    const CliRun healed = run(false);
    EXPECT_EQ(healed.status, 0) << healed.out << healed.err;
    EXPECT_THAT(healed.out + healed.err, Not(HasSubstr("not converted")));
    if (c.road != Road::Convert) {
      EXPECT_THAT(served(), HasSubstr("Revised."));
    }
  }
}

// A PDF whose converter prints nothing for bytes that gave text before takes nothing away, however
// it comes to be converted again (a --full run, on each road that takes --full, or its file written
// again with the same bytes): the converter changed, not the file, so its staged copy and documents
// stay, counted as not converted, and the next run converts it again, so a converter mended since
// gives it back without --full. New bytes that give no text give no document, and a --full run
// converts every file again.
TEST(IngestE2E, AFullRunConvertsEveryFileAgainSoAMendedConverterGivesBackWhatItLost) {
  struct Case {
    std::string name;
    bool devops;
    bool server;  // the --full run is the server's ingest_path with full
  };
  const std::vector<Case> cases = {{"tovik-ingest specs --full", false, false},
                                   {"tovik-ingest devops --full", true, false},
                                   {"ingest_path with full", false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConversionFailure f;
    const stdfs::path folder = c.devops ? f.board() : f.handbook();
    const auto ingest = [&](bool full) -> CliRun {
      if (c.server && full) {
        const json reply =
            f.serve({{"ingest_path", {{"path", folder.string()}, {"axis", "specs"}, {"full", true}}}}).front();
        return {reply.value("exit_code", -1), reply.dump(), reply.value("log_tail", "")};
      }
      std::vector<std::string> args = {c.devops ? "devops" : "specs", "--path", folder.string(), "--project",
                                       "larkspur"};
      if (full) args.emplace_back("--full");
      return f.h.run(args);
    };
    const auto served = [&] {
      const json reply = f.serve({c.devops ? ToolCall{"get_devops_item", {{"work_item_id", "WI-900"}}}
                                           : ToolCall{"get_spec", {{"spec_id", "SPEC-RETRY"}}}})
                             .front();
      return reply.value("match", "") == "exact" ? reply["hits"].dump() : std::string();
    };
    CliRun r = ingest(false);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    ASSERT_THAT(served(), HasSubstr("retried after thirty seconds"));

    // A converter that now prints nothing for the very bytes that gave the PDF's text, run by
    // `full` or on the file touched: the converter changed, not the file, so the earlier staged
    // copy and documents stay; mended, the incremental run after it gives the text again, without
    // a word.
    const auto lost_for_now = [&](bool full) {
      f.set_mode("empty");
      CliRun lost = ingest(full);
      ASSERT_EQ(lost.status, 0) << lost.out << lost.err;
      EXPECT_THAT(lost.out + lost.err, HasSubstr(" (conversion produced empty output) — what they gave before stays "
                                                 "staged and stored"));
      EXPECT_THAT(lost.out + lost.err, HasSubstr("; 1 file(s) not converted (earlier documents kept)"));
      EXPECT_THAT(lost.out + lost.err, Not(HasSubstr("--yes")));
      EXPECT_THAT(served(), HasSubstr("retried after thirty seconds"));
      f.set_mode("ok");
      lost = ingest(false);
      ASSERT_EQ(lost.status, 0) << lost.out << lost.err;
      EXPECT_THAT(lost.out + lost.err, Not(HasSubstr("not converted")));
      EXPECT_THAT(served(), HasSubstr("retried after thirty seconds"));
    };
    lost_for_now(true);
    const stdfs::path pdf = folder / (c.devops ? "runbook.pdf" : "retries.pdf");
    util::fs::atomic_write(pdf, util::fs::read_file(pdf));
    lost_for_now(false);

    // New bytes that give no text give no document; a --full run of a mended converter gives it back.
    const std::string text = util::fs::read_file(pdf);
    util::fs::atomic_write(pdf, text + "\n");
    f.set_mode("empty");
    r = ingest(false);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    ASSERT_EQ(served(), "");
    f.set_mode("ok");
    r = ingest(true);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_THAT(served(), HasSubstr("retried after thirty seconds"));
  }
}

// A --full run of a folder whose only file's converter now fails says so: the file could not be
// converted and its earlier documents stay; it never says there was nothing to ingest.
TEST(IngestE2E, AFullRunWhoseConverterFailsSaysSo) {
  ConversionFailure f;
  stdfs::remove(f.handbook() / "guide.md");
  f.ingest_specs();
  f.touch_pdfs();
  f.set_mode("fail");
  const CliRun r = f.h.run({"specs", "--path", f.handbook().string(), "--project", "larkspur", "--full"});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_THAT(r.out + r.err, HasSubstr("1 specs file(s) could not be converted"));
  EXPECT_THAT(r.out + r.err, Not(HasSubstr("No specs documents to ingest")));
  EXPECT_THAT(f.served_spec(), HasSubstr("retried after thirty seconds"));
}

// The conversion record lost between runs (deleted by hand, or written by another version): the
// failing PDF keeps its staged copy and documents on every failing run after, a --full run among
// them, and once the PDF is deleted its documents go.
TEST(IngestE2E, AFailingFileKeepsItsDocumentsAfterItsConversionRecordIsLost) {
  ConversionFailure f;
  f.ingest_specs();
  ASSERT_THAT(f.served_spec(), HasSubstr("retried after thirty seconds"));
  ASSERT_TRUE(stdfs::remove(preingest::reuse_record_path("larkspur", "specs", preingest::source_key(f.handbook()),
                                                         f.h.home() / "staging")));

  f.touch_pdfs();
  f.set_mode("fail");
  for (const std::vector<std::string>& extra : {std::vector<std::string>{}, {}, {"--full"}}) {
    SCOPED_TRACE(extra.empty() ? "incremental" : "--full");
    const std::string text = f.ingest_specs(extra);
    EXPECT_THAT(text, HasSubstr("; 1 file(s) not converted (earlier documents kept)"));
    EXPECT_THAT(text, Not(HasSubstr("1 removed")));
    EXPECT_THAT(text, Not(HasSubstr("pruned 1")));
    EXPECT_THAT(f.served_spec(), HasSubstr("retried after thirty seconds"));
  }

  stdfs::remove(f.handbook() / "retries.pdf");
  EXPECT_THAT(f.ingest_specs(), HasSubstr("1 removed"));
  EXPECT_EQ(f.served_spec(), "");
}

// The PDF was staged under another name while a note shared its name; the note is deleted and
// the PDF touched while its converter fails: its spec stays served, on an incremental and a --full
// run, and once it converts again the revised text is served.
TEST(IngestE2E, AFailingFileWhoseStagedNameWasFreedKeepsItsDocuments) {
  ConversionFailure f;
  util::fs::atomic_write(f.handbook() / "retries.markdown", "---\nid: NOTE-RETRY\n---\n# Retry notes\n\nNotes.\n");
  EXPECT_THAT(f.ingest_specs(), HasSubstr("staging retries.pdf as retries.pdf.md"));
  ASSERT_THAT(f.served_spec(), HasSubstr("retried after thirty seconds"));

  stdfs::remove(f.handbook() / "retries.markdown");
  f.touch_pdfs();
  f.set_mode("fail");
  for (const std::vector<std::string>& extra : {std::vector<std::string>{}, {"--full"}}) {
    SCOPED_TRACE(extra.empty() ? "incremental" : "--full");
    const std::string text = f.ingest_specs(extra);
    EXPECT_THAT(text, HasSubstr("; 1 file(s) not converted (earlier documents kept)"));
    EXPECT_THAT(f.served_spec(), HasSubstr("retried after thirty seconds"));
  }

  f.set_mode("ok");
  f.ingest_specs();
  EXPECT_THAT(f.served_spec(), HasSubstr("Revised."));
}

// A converter that names a credential of the ingest as it fails (it read it in the file): the
// ingest, which knows the credential, masks it in the line that names the failure.
TEST(IngestE2E, WhatAFailingConverterSaidIsMaskedWhereTheIngestNamesIt) {
  ConversionFailure f;
  const std::string token = "board-token-in-the-pdf";
  const ScopedVar pat("AZURE_DEVOPS_PAT_LARKSPUR", token);
  f.ingest_specs();
  f.touch_pdfs();
  util::fs::atomic_write(f.said_file(), "Syntax Error: xref at " + token + "\n");
  f.set_mode("said");
  // What the ingest writes goes to a file, so that this process, which knows the credential too,
  // masks none of it.
  const stdfs::path said = f.h.root() / "ingest.out";
  util::process::RunOptions options;
  options.cwd = f.h.work();
  options.timeout = std::chrono::minutes(5);
  const auto run = operator_run({"/bin/sh", "-c", "exec \"$0\" \"$@\" >'" + said.string() + "' 2>&1", kIngest.string(),
                                 "specs", "--path", f.handbook().string(), "--project", "larkspur"},
                                options);
  ASSERT_EQ(run.status, 0) << run.err;
  const std::string text = util::fs::read_file(said);
  EXPECT_THAT(text, HasSubstr(" failed for 1 file(s): retries.pdf (converter error: pdftotext failed (exit 1): Syntax "
                              "Error: xref at [REDACTED])"));
  EXPECT_THAT(text, Not(HasSubstr(token)));
}

}  // namespace
}  // namespace tovik::testing::ingest_e2e
