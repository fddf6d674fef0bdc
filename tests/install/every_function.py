#!/usr/bin/env python3
"""Writes a C program that includes every installed public header and takes
the address of every function and variable they declare:

    every_function.py <prefix> <C compiler> <output .c file>

Built against the installed package and started, it shows that each header
compiles as C99 with that compiler, that every declaration links through the
installed libraries, and that the loader finds every one of them. What it
covers follows from what is installed, so a library added to the build is
covered as soon as it installs its header.
"""
import glob
import importlib.machinery
import importlib.util
import os
import sys


def load_check_exports():
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts",
                        "check-exports")
    loader = importlib.machinery.SourceFileLoader("check_exports", path)
    found = importlib.util.spec_from_loader("check_exports", loader)
    module = importlib.util.module_from_spec(found)
    loader.exec_module(module)
    return module


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    prefix, cc, out = sys.argv[1:]
    check = load_check_exports()
    include = os.path.join(prefix, "include")
    headers = sorted(glob.glob(os.path.join(include, "*", "*.h")))
    if not headers:
        sys.exit(f"{prefix}: no headers installed")
    include_dirs = [include] + sorted({os.path.dirname(h) for h in headers})
    functions, variables = set(), set()
    for header in headers:
        f, v = check.declarations(header, include_dirs, cc)
        functions |= f
        variables |= v
    if not functions:
        sys.exit(f"{prefix}: the headers declare no function")

    lines = ["/* Generated: every function and variable of the installed headers. */",
             "#include <stdio.h>", ""]
    lines += [f"#include <{os.path.relpath(h, include)}>" for h in headers]
    lines += ["", "typedef void (*any_function)(void);", "", "int main(void) {",
              "  /* Automatic storage: a DLL's addresses are known only at run time. */",
              "  const any_function functions[] = {"]
    lines += [f"    (any_function){name}," for name in sorted(functions)]
    lines += ["  };"]
    if variables:
        lines += ["  const void *const variables[] = {"]
        lines += [f"    (const void *)&{name}," for name in sorted(variables)]
        lines += ["  };"]
    # The checks are the compile, the link and the start: each address is
    # read into a volatile sink so that no reference is optimised away.
    lines += ["  volatile any_function function_sink;", "  const void *volatile variable_sink;",
              "  size_t i;",
              "  for (i = 0; i < sizeof functions / sizeof functions[0]; ++i)",
              "    function_sink = functions[i];"]
    if variables:
        lines += ["  for (i = 0; i < sizeof variables / sizeof variables[0]; ++i)",
                  "    variable_sink = variables[i];"]
    lines += ["  (void)function_sink;", "  (void)variable_sink;",
              f'  printf("{len(functions)} functions and {len(variables)} variables of '
              f'{len(headers)} installed headers linked and loaded\\n");',
              "  return 0;", "}", ""]
    with open(out, "w") as program:
        program.write("\n".join(lines))


if __name__ == "__main__":
    main()
