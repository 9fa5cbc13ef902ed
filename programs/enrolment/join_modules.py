"""Joins the modules of the enrolment tool into the one file that runs as bin/speech-enrol.

The tool is installed as a single program beside its recorder, so it stays one file however it is
copied; the package keeps one module per concern for reading. The modules are taken in the order
given, each after those it imports: the first line and description come from the last one (the
entry point), the standard library's imports are gathered once at the top, and the package's own
imports between the modules are left out, since the joined file defines every name itself. A name
defined in two modules would leave one of them unseen, so it fails the build.

  join_modules.py --out FILE MODULE.py...
"""
import argparse
import ast
import pathlib
import sys


def parts(path):
    """The module's description, its standard library imports and the rest of its text."""
    text = path.read_text(encoding="utf-8")
    lines = text.splitlines(keepends=True)
    tree = ast.parse(text, str(path))
    left_out, imports, names = set(), [], set()
    description = ast.get_docstring(tree, clean=False)
    for number, node in enumerate(tree.body):
        span = range(node.lineno - 1, node.end_lineno)
        if number == 0 and description is not None:
            left_out.update(span)
        elif isinstance(node, ast.ImportFrom) and node.level > 0:
            left_out.update(span)
        elif isinstance(node, ast.Import):
            left_out.update(span)
            imports.append(ast.get_source_segment(text, node))
        elif isinstance(node, ast.ImportFrom):
            raise SystemExit(f"{path}: join_modules takes only `import module` from outside the "
                             "package")
        if isinstance(node, (ast.FunctionDef, ast.ClassDef)):
            names.add(node.name)
        elif isinstance(node, ast.Assign):
            names.update(t.id for t in node.targets if isinstance(t, ast.Name))
    body = [line for at, line in enumerate(lines)
            if at not in left_out and not (at == 0 and line.startswith("#!"))]
    return description, imports, "".join(body).strip("\n") + "\n", names


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--out", type=pathlib.Path, required=True)
    parser.add_argument("modules", type=pathlib.Path, nargs="+")
    args = parser.parse_args()

    imports, bodies, owner = set(), [], {}
    for path in args.modules:
        description, found, body, names = parts(path)
        for name in names:
            if name in owner:
                raise SystemExit(f"{path}: {name} is defined in {owner[name]} as well")
            owner[name] = path.name
        imports.update(found)
        bodies.append(body)
    text = (f'#!/usr/bin/python3\n"""{description}"""\n' + "\n".join(sorted(imports)) + "\n\n\n"
            + "\n\n".join(bodies))
    partial = args.out.with_name(args.out.name + ".partial")
    partial.write_text(text, encoding="utf-8")
    partial.chmod(0o755)
    partial.replace(args.out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
