// Stand-in openrgb script for tests.
#include "support/fake_openrgb.hpp"

#include <filesystem>

namespace testsupport {
namespace {

// Records the call with \037 after each argument and \036 after the call,
// counts it, picks this call's action and runs it. Builtins only, so a call
// costs one process.
constexpr const char* kScript = R"(#!/bin/sh
d='@DIR@'
read -r n < "$d/count"
n=$((n + 1))
echo "$n" > "$d/count"
{ for a in "$@"; do printf '%s\037' "$a"; done; printf '\036'; } >> "$d/calls"
PATH="${PATH:+$PATH:}/usr/bin:/bin"
help() { echo 'OpenRGB 1.0rc3, for controlling RGB lighting.'; echo 'Usage: OpenRGB (--device [--mode] [--color])...'; }
# The openrgb program over the devices of $d/devices: --list-devices prints
# them numbered; a colour or profile command sets $d/look.N of each device
# it reaches, as the program takes its options: "--device N" picks a device
# and the --mode and --color after it are that device's; without --device
# they are every device's; --profile loads onto every device. A device
# number that is not one of the list, or a device given neither mode nor
# colour, prints the error and the help and exits 255, switching nothing.
cli() {
  count=0
  while IFS= read -r name; do eval "name_$count=\$name"; count=$((count + 1)); done < "$d/devices"
  picked='' cur='' amode='' acolor='' profile='' pos=0
  while [ $# -gt 0 ]; do
    case "$1" in
      --client) [ $# -gt 1 ] && shift ;;
      --list-devices|-l)
        i=0
        while [ $i -lt $count ]; do
          eval "name=\$name_$i"
          printf '%s: %s\n  Type:           LED Strip\n  Modes: [Direct] Static\n  Zones: Zone\n  LEDs: \047LED 1\047 \047LED 2\047\n\n' "$i" "$name"
          i=$((i + 1))
        done
        exit 0 ;;
      --device|-d)
        case "$2" in ''|*[!0-9]*) ok='' ;; *) ok=1; [ "$2" -lt "$count" ] || ok='' ;; esac
        if [ -z "$ok" ]; then echo "Error: Invalid device ID: $2"; help; exit 255; fi
        cur=$2 picked="$picked $2:$pos" pos=$((pos + 1))
        eval "mode_$2='' color_$2='' has_$2=''"; shift ;;
      --mode|-m|--color|-c)
        case "$1" in --mode|-m) what=mode ;; *) what=color ;; esac
        if [ -z "$cur" ]; then eval "a$what=\$2"; else eval "${what}_$cur=\$2; has_$cur=1"; fi
        [ $# -gt 1 ] && shift ;;
      --profile|-p) profile=$2; [ $# -gt 1 ] && shift ;;
      *) echo "Error: Invalid option: $1"; help; exit 255 ;;
    esac
    shift
  done
  for p in $picked; do
    eval "has=\$has_${p%%:*}"
    if [ -z "$has" ]; then echo "Error: Device ${p#*:} specified, but neither mode nor color given"; help; exit 255; fi
  done
  if [ -n "$profile" ]; then
    i=0; while [ $i -lt $count ]; do echo "profile $profile" > "$d/look.$i"; i=$((i + 1)); done
    echo 'Profile loaded successfully'
  fi
  if [ -n "$picked" ]; then
    for p in $picked; do
      i=${p%%:*}; eval "echo \"\${mode_$i:-active} \${color_$i}\"" > "$d/look.$i"
    done
  elif [ -z "$profile" ]; then
    i=0; while [ $i -lt $count ]; do echo "${amode:-active} $acolor" > "$d/look.$i"; i=$((i + 1)); done
  fi
  exit 0
}
if [ -f "$d/action.$n" ]; then read -r a < "$d/action.$n"; else read -r a < "$d/action.last"; fi
eval "$a"
)";

}  // namespace

// The order matters little to the shell but the set of files does: each run of the script reads
// count and an action file, which Script({}) creates, and the empty calls file lets Calls() be
// asked before the first run. Mode 0755 is what lets the script be executed through PATH.
FakeOpenRGB::FakeOpenRGB() {
  std::string script = kScript;
  // The 5 is the length of @DIR@. The path lands between single quotes in the shell text, so it
  // must hold no single quote itself.
  script.replace(script.find("@DIR@"), 5, Dir());
  dir_.Write("openrgb", script, 0755);
  dir_.Write("calls", "");
  Script({});
}

// Clears the old action files first, because the script prefers action.N to action.last: a
// leftover action.3 from a longer list would still be run. The calls file is left alone, so
// Calls() goes on growing across scripts.
void FakeOpenRGB::Script(const std::vector<std::string>& actions) {
  for (const auto& entry : std::filesystem::directory_iterator(Dir())) {
    if (entry.path().filename().string().starts_with("action.")) {
      std::filesystem::remove(entry.path());
    }
  }
  // Numbered from 1, since the script raises count before it looks for its action: the first call
  // reads 0, makes it 1 and runs action.1, which is actions[0].
  for (size_t i = 0; i < actions.size(); ++i) {
    dir_.Write("action." + std::to_string(i + 1), actions[i] + "\n");
  }
  // With {"a", "b"} the third call finds no action.3 and runs action.last, which is "b" again.
  dir_.Write("action.last", (actions.empty() ? "exit 0" : actions.back()) + "\n");
  dir_.Write("count", "0\n");
}

void FakeOpenRGB::Devices(const std::vector<std::string>& names) {
  std::string list;
  for (size_t i = 0; i < names.size(); ++i) {
    // The newline is needed after the last name too: the script's read loop would skip an
    // unterminated line, and that device would not be counted.
    list += names[i] + "\n";
    const std::string look = "look." + std::to_string(i);
    // Goes by number, not by name: a new name at number 0 takes over the look already in look.0.
    if (!std::filesystem::exists(Dir() + "/" + look)) dir_.Write(look, kUntouched);
  }
  dir_.Write("devices", list);
  // Replaces earlier actions and restarts the call count, so a test that wants its own actions
  // calls Script() after this.
  Script({kActsLikeOpenRGB});
}

// Counts up from look.0 and stops at the first number without a file, so it relies on Devices()
// numbering them without gaps.
std::vector<std::string> FakeOpenRGB::Looks() const {
  std::vector<std::string> looks;
  for (size_t i = 0; std::filesystem::exists(Dir() + "/look." + std::to_string(i)); ++i) {
    looks.push_back(ReadFile(Dir() + "/look." + std::to_string(i)));
  }
  return looks;
}

// Both marks end an item rather than separate items, so empty ones survive: a call with no
// arguments is a lone \036 and gives an empty list, and -d with an empty string gives {"-d", ""}.
// Bytes after the last \036 belong to an unfinished record and are not returned.
std::vector<std::vector<std::string>> FakeOpenRGB::Calls() const {
  std::vector<std::vector<std::string>> calls;
  std::vector<std::string> args;
  std::string arg;
  for (char c : ReadFile(Dir() + "/calls")) {
    if (c == '\037') {
      args.push_back(std::move(arg));
      // A moved-from string has an unspecified value, so it is cleared before the next argument is
      // gathered; args likewise below.
      arg.clear();
    } else if (c == '\036') {
      calls.push_back(std::move(args));
      args.clear();
    } else {
      arg.push_back(c);
    }
  }
  return calls;
}

// The order counts, as lists from Calls() compare element by element. Having no --device, these
// arguments make the cli action set every device: colour FF0000 leaves "static FF0000" in each
// look file.
std::vector<std::string> ColorArgs(const std::string& server, const std::string& color) {
  return {"--client", server, "--mode", "static", "--color", color};
}

// The cli action exits at --list-devices, so a probe is recorded in calls but changes no look.
std::vector<std::string> ProbeArgs(const std::string& server) {
  return {"--client", server, "--list-devices"};
}

}  // namespace testsupport
