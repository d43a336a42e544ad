#!/usr/bin/env python3
"""The bash completion and the option lists of karbex(1), written at build time from what
`karbex --dump-options` prints: the same definitions that --help shows, so that a new
option reaches both without an edit here.

usage: cli_docs.py completion REFERENCE.json OUT
       cli_docs.py man REFERENCE.json TEMPLATE.scd OUT.scd

In the man page's template, a line "@SYNOPSIS name@" becomes the command's synopsis line
and a line "@OPTIONS name@" the list of its options (nothing for a command whose only
option is --help); every command must have its synopsis line.
"""
import json
import re
import sys

# What an argument's words are, by the argument's name: a data file, any file, or one of
# the sub-commands a converter's command server knows (only the first word: the rest are
# that sub-command's parameter).
ARGUMENT_COMPLETION = {
    "DATAFILE": "_filedir '@(DAT|dat)'",
    "SOURCE": "_filedir",
    "subcommand": 'COMPREPLY=($(compgen -W "IMPORT COUNT WHOS WHO" -- "$cur"))',
}
# Values named so are paths.
PATH_VALUES = {"FILE": "_filedir", "DIR": "_filedir -d"}


def load(path):
    with open(path, encoding="utf-8") as f:
        return json.load(f)


def options_of(command):
    return [o for o in command["options"] if not o["positional"]]


def arguments_of(command):
    return [o for o in command["options"] if o["positional"]]


def completion(reference):
    program = reference["program"]
    commands = [c["name"] for c in reference["commands"]]
    cases = []
    for command in reference["commands"]:
        names = [n for o in options_of(command) for n in o["names"]]
        valued = [n for o in options_of(command) if o["value"] for n in o["names"]]
        path_cases = {}
        for o in options_of(command):
            action = PATH_VALUES.get(o["value"])
            if action:
                path_cases.setdefault(action, []).extend(o["names"])
        arguments = arguments_of(command)
        cases.append('    %s)\n      options="%s"\n      valued="%s"\n      arguments="%s"\n'
                     '      value_actions=(%s)\n      ;;'
                     % (command["name"], " ".join(names), " ".join(valued),
                        " ".join(a["names"][0] for a in arguments),
                        " ".join("'%s=%s'" % (" ".join(ns), action) for action, ns in path_cases.items())))
    argument_cases = "\n".join("    %s) %s ;;" % (name, action) for name, action in ARGUMENT_COMPLETION.items())
    return """# bash completion for %(program)s: written by packaging/cli_docs.py from
# `%(program)s --dump-options` when karbex is built; edit the program's options, not this.
_%(program)s() {
  local cur prev words cword
  _init_completion || return
  local commands="%(commands)s help"
  if [[ $cword -eq 1 ]]; then
    COMPREPLY=($(compgen -W "$commands --help --version" -- "$cur"))
    return
  fi
  local command=${words[1]} options valued arguments value_actions=()
  case $command in
%(cases)s
    help)
      [[ $cword -eq 2 ]] && COMPREPLY=($(compgen -W "$commands" -- "$cur"))
      return
      ;;
    *) return ;;
  esac
  # The value of an option: a path when it names one, else nothing to offer.
  if [[ " $valued " == *" $prev "* ]]; then
    local entry
    for entry in "${value_actions[@]}"; do
      if [[ " ${entry%%%%=*} " == *" $prev "* ]]; then
        ${entry#*=}
      fi
    done
    return
  fi
  if [[ $cur == -* ]]; then
    COMPREPLY=($(compgen -W "$options" -- "$cur"))
    return
  fi
  # Which argument this word is: the words before it that are neither options nor the
  # values of options.
  local i n=0
  for ((i = 2; i < cword; i++)); do
    if [[ ${words[i]} == -* ]]; then
      [[ " $valued " == *" ${words[i]} "* ]] && ((i++))
    else
      ((n++))
    fi
  done
  local -a names=($arguments)
  local name=${names[n]:-}
  # Past the last argument (more words of one that takes several): nothing to offer.
  [[ -n $name ]] || return
  case $name in
%(argument_cases)s
  esac
} && complete -F _%(program)s %(program)s
""" % {"program": program, "commands": " ".join(commands), "cases": "\n".join(cases),
       "argument_cases": argument_cases}


def scdoc_text(text):
    return re.sub(r"([\\*_])", r"\\\1", text)


def synopsis(command):
    parts = ["*%s*" % command["name"]]
    for o in command["options"]:
        names = o["names"]
        if "--help" in names:
            continue
        if o["positional"]:
            word = "_%s_" % scdoc_text(names[0].upper())
            if o["many"]:
                word += " ..."
        else:
            word = "|".join("*%s*" % n for n in names)
            if o["value"]:
                word += " _%s_" % scdoc_text(o["value"])
        parts.append(word if o["required"] else "[%s]" % word)
    return " ".join(parts)


def option_list(command):
    lines = []
    for o in options_of(command):
        if "--help" in o["names"]:
            continue
        head = ", ".join("*%s*" % n for n in o["names"])
        if o["value"]:
            head += " _%s_" % scdoc_text(o["value"])
        description = o["description"].replace("\n", " ")
        if o["default"] and "default" not in description:
            description += " (default: %s)" % o["default"]
        lines += ["", "\t" + head, "\t\t" + scdoc_text(description)]
    return lines


def man_page(reference, template):
    by_name = {c["name"]: c for c in reference["commands"]}
    seen = set()
    out = []
    for line in template.splitlines():
        marker = re.fullmatch(r"\t?@(SYNOPSIS|OPTIONS) (\S+)@", line)
        if not marker:
            out.append(line)
            continue
        kind, name = marker.groups()
        command = by_name.get(name)
        if command is None:
            raise SystemExit("cli_docs.py: the man page names a command karbex lacks: %s" % name)
        if kind == "SYNOPSIS":
            seen.add(name)
            out.append(synopsis(command))
        else:
            out += option_list(command)[1:] if out and out[-1] == "" else option_list(command)
    missing = [c for c in by_name if c not in seen]
    if missing:
        raise SystemExit("cli_docs.py: the man page does not describe: %s" % ", ".join(missing))
    return "\n".join(out) + "\n"


def main(argv):
    if len(argv) == 4 and argv[1] == "completion":
        text = completion(load(argv[2]))
        out = argv[3]
    elif len(argv) == 5 and argv[1] == "man":
        with open(argv[3], encoding="utf-8") as f:
            text = man_page(load(argv[2]), f.read())
        out = argv[4]
    else:
        print(__doc__, file=sys.stderr)
        return 2
    with open(out, "w", encoding="utf-8") as f:
        f.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
