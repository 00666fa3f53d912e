#pragma once
// The shell blocks of the checkout's README.md, found by their heading and run as a reader
// pastes them into a terminal. Header-only: it needs the checkout's place, which only the test
// binaries are told (VELKIN_SOURCE_DIR).

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace velkin::testing {

// The ```sh blocks under the heading whose text is `heading` (any level), up to the next
// heading, in order. None when the heading is missing.
inline std::vector<std::string> readmeBlocks(std::string_view heading) {
    std::ifstream readme(std::string(VELKIN_SOURCE_DIR) + "/README.md");
    std::vector<std::string> blocks;
    bool underHeading = false;
    bool inBlock = false;
    for (std::string line; std::getline(readme, line);) {
        if (inBlock) {
            if (line.starts_with("```")) inBlock = false;
            else blocks.back() += line + "\n";
            continue;
        }
        if (line.starts_with("#")) {
            const auto text = line.find_first_not_of('#');
            underHeading = text != std::string::npos && line[text] == ' ' && line.substr(text + 1) == heading;
        } else if (underHeading && line == "```sh") {
            inBlock = true;
            blocks.emplace_back();
        }
    }
    return blocks;
}

struct PastedBlock {
    int status = -1;     // of the block's last command, as a terminal's $? would show
    std::string output;  // standard output and error together, as a terminal shows them
};

// Runs `block` as a paste does: bash reads it line by line from its standard input, so a
// command that reads input would take the lines after it. It runs in `folder`, with each
// NAME=value of `environment` set (HOME among them, so that `~` is the test's own).
inline PastedBlock paste(const std::string& block, const std::filesystem::path& folder,
                         const std::vector<std::string>& environment) {
    std::ofstream(folder / "pasted.sh") << block;
    std::string command = "cd '" + folder.string() + "' && env";
    for (const auto& entry : environment) command += " '" + entry + "'";
    command += " bash < pasted.sh > pasted.out 2>&1";
    const int status = std::system(command.c_str());
    std::ifstream output(folder / "pasted.out");
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1,
            std::string(std::istreambuf_iterator<char>(output), std::istreambuf_iterator<char>())};
}

// The text (after "#!/bin/sh") of a stand-in for `systemctl` that plays the user's service
// manager for velkin's unit as systemd does, its state in the folder `state`:
// - no file `state/manager`: no manager is reachable, and every call says so as systemctl does
//   ("Failed to connect to bus: No medium found") and fails;
// - the unit is ~/.config/systemd/user/velkin.service, unknown while that file is missing;
// - velkin, started, becomes ready, unless `state/velkin-exit` holds the status it stops with
//   before it is ready and `state/velkin-said` the sentence it sends the manager (which reaches
//   a unit of Type=notify alone). With a file `state/velkin-runs`, the unit's ExecStart= runs
//   instead, as systemd runs it (%h the home folder, $VELKIN_ARGS split into words from
//   ~/.config/velkin/velkin.env), once for each start (a line of `state/runs`), and gives both:
//   its exit status, and the sentence it printed after "velkin: " (the same it tells the
//   manager, as the runtime's tests show); it must stop within a minute. A unit of any other
//   type is taken for started as soon as the process runs, so its start succeeds whatever
//   velkin then does. A failed velkin is restarted (`state/state` "auto-restart") when the
//   unit's Restart=on-failure does not list its status in RestartPreventExitStatus=, else it
//   stays "failed";
// - each call's arguments are a line of `state/asked`.
inline std::string serviceManagerStandIn(const std::filesystem::path& state) {
    return "STATE='" + state.string() + "'\n" + R"(echo "$*" >> "$STATE/asked"
if [ ! -f "$STATE/manager" ]; then echo 'Failed to connect to bus: No medium found' >&2; exit 1; fi
UNIT="$HOME/.config/systemd/user/velkin.service"
QUIET=
while [ "${1#--}" != "$1" ]; do shift; done
[ "$2" = --quiet ] && QUIET=1
NOW=$(cat "$STATE/state" 2> /dev/null || echo inactive)
unknown() { echo "Failed to $1 velkin.service: Unit velkin.service not found." >&2; exit 5; }
run() {
  echo started >> "$STATE/runs"
  ARGS=$(sed -n 's/^VELKIN_ARGS=//p' "$HOME/.config/velkin/velkin.env" 2> /dev/null | tr -d '"')
  COMMAND=$(sed -n 's/^ExecStart=//p' "$UNIT" | sed "s|%h|$HOME|g")
  set -f
  set -- $(echo "$COMMAND" | sed "s|\$VELKIN_ARGS|$ARGS|")
  if timeout 60 "$@" > /dev/null 2> "$STATE/velkin-errors"; then echo 0; else echo $?; fi > "$STATE/velkin-exit"
  SAID=$(sed -n 's/^velkin: //p' "$STATE/velkin-errors")
  printf '%s' "$SAID" > "$STATE/velkin-said"
}
start() {
  [ -f "$UNIT" ] || unknown start
  rm -f "$STATE/status-text"
  [ -f "$STATE/velkin-runs" ] && run
  if [ ! -f "$STATE/velkin-exit" ]; then echo active > "$STATE/state"; exit 0; fi
  CODE=$(cat "$STATE/velkin-exit")
  grep -qx 'Type=notify' "$UNIT" && cp "$STATE/velkin-said" "$STATE/status-text"
  if grep -qx 'Restart=on-failure' "$UNIT" && ! grep -q "^RestartPreventExitStatus=.*\<$CODE\>" "$UNIT"; then
    echo auto-restart > "$STATE/state"
  else
    echo failed > "$STATE/state"
  fi
  grep -qx 'Type=notify' "$UNIT" || exit 0
  echo 'Job for velkin.service failed because the control process exited with error code.' >&2
  echo 'See "systemctl --user status velkin.service" and "journalctl --user -xeu velkin.service" for details.' >&2
  exit 1
}
case "$1" in
show-environment|daemon-reload) exit 0 ;;
enable) [ -f "$UNIT" ] || { echo 'Failed to enable unit: Unit file velkin.service does not exist.' >&2; exit 1; }
  touch "$STATE/enabled"; [ -n "$QUIET" ] || echo "Created symlink $HOME/.config/systemd/user/default.target.wants/velkin.service -> $UNIT." >&2 ;;
disable) rm -f "$STATE/enabled"; echo inactive > "$STATE/state" ;;
start) [ "$NOW" = active ] && exit 0; start ;;
restart) start ;;
stop) [ -f "$UNIT" ] || unknown stop; echo inactive > "$STATE/state" ;;
is-active) [ -n "$QUIET" ] || { [ "$NOW" = auto-restart ] && echo activating || echo "$NOW"; }; [ "$NOW" = active ] ;;
is-failed) [ -n "$QUIET" ] || echo "$NOW"; [ "$NOW" = failed ] ;;
show) cat "$STATE/status-text" 2> /dev/null; echo ;;
status) echo '* velkin.service - velkin IRC bouncer'; echo "     Active: $NOW"; [ "$NOW" = active ] ;;
*) echo "Unknown command verb $1." >&2; exit 1 ;;
esac
)";
}

}  // namespace velkin::testing
