#pragma once
// A drop, reset or flush whose run is recorded as under way
// (ProjectWritePlan::under_way): one value, rendered in one place to the
// command that finishes a stopped run of it. The record keeps that line, every
// refusal names it, and a record is read back only as a line this build
// renders for the record's project. A command of tovik-admin where it has one;
// the server's flush_axis where tovik-admin has none (a flush of the code
// axis, which tovik-admin flush does not take).

#include <optional>
#include <string>
#include <string_view>

namespace tovik::snapshot {

struct UnderWay {
  enum class Command { DropProject, Reset, Flush, FlushAxis };

  Command command = Command::DropProject;
  std::string project;
  std::string environment{};  // empty: a drop of every environment of the project
  std::string axis{};         // Flush, FlushAxis
  bool with_graph = false;    // Flush

  // tovik-admin drop-project <project> [--env <environment>].
  static UnderWay drop(std::string project, std::string environment = {});
  // tovik-admin reset <project> --env <environment> --confirm.
  static UnderWay reset(std::string project, std::string environment);
  // A flush of one axis of a pair, from tovik-admin flush or the server's
  // flush_axis alike, so that either finishes a stopped run of the other:
  // tovik-admin's where it takes the axis, the server's tool otherwise.
  static UnderWay flush(std::string project, std::string environment, std::string axis, bool with_graph = false);

  // The line the record keeps ("tovik-admin flush p2 --axis specs --env dev";
  // "flush_axis {"axis": "code"} via tovik-server --project p2 --env dev").
  std::string line() const;
  // How a refusal names it ("`tovik-admin flush p2 --axis specs --env dev`").
  std::string named() const;
  // What finishes a stopped run of it ("run `tovik-admin flush p2 --axis specs --env dev` again").
  std::string again() const;
  // What a run that changed its project and did not finish says: "project 'p2' stays held by this
  // run: every other write of it, in any replica, is refused until you <again()>, which finishes it".
  std::string stays_held() const;

  // The value whose line() is `line`, when it is one this build records for
  // `project`; none for anything else.
  static std::optional<UnderWay> read(std::string_view line, std::string_view project);

  bool operator==(const UnderWay&) const = default;
};

}  // namespace tovik::snapshot
