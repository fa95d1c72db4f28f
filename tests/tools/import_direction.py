"""The imports of measuretools run one way, from the commands down.

Each module has its place in LAYERS, bottom first: the files and their formats,
the board's and the circuits' models, the fits and their bounds, the verdict, the
estimators, the sweep and the figures, the commands. A module may import from its
own layer and the layers below; an import from a layer above, or a module with no
place in the layers, is a problem.
"""

import ast
import pathlib

LAYERS = (
    ("files and formats", {"cli", "files", "board", "keyvalue", "results", "signalfile", "toneplan", "trace",
                           "bodetable"}),
    ("board and circuit models", {"circuit", "timeline", "scales", "rails", "pauses", "signallines", "multisinewave"}),
    ("fits and bounds", {"uncertainty", "impulse", "checks", "judging", "sampleflags"}),
    ("the verdict", {"verdict"}),
    ("estimators", {"estimation", "stepped", "nominal", "broadband", "multisineestimate", "model", "estimator",
                    "points", "export", "modelfit", "margins", "compare"}),
    ("sweep and figures", {"figures", "analysis", "waveforms", "request", "sweepplan", "levels", "multisinefit", "accuracy", "session", "progress",
                           "programs", "planrecord", "response", "sweeprun", "outputfolder"}),
    ("commands", {"commands", "launch", "commands.make_signal", "commands.plot_results",
                  "commands.measure_response"}),
)
PACKAGE = "measuretools"


def layer_of(module):
    for index, (_, names) in enumerate(LAYERS):
        if module in names:
            return index
    return None


def module_name(path, root):
    parts = list(path.relative_to(root).with_suffix("").parts)
    if parts[-1] == "__init__":
        parts.pop()
    return ".".join(parts)


def imported(tree, module):
    """The package's modules that a module's source imports (relative or by the package's name)."""
    package = module.split(".")[:-1] if module else []
    found = set()
    for node in ast.walk(tree):
        if isinstance(node, ast.ImportFrom):
            if node.level:
                base = package[:len(package) - (node.level - 1)] if node.level > 1 else package
            elif node.module and node.module.split(".")[0] == PACKAGE:
                base = []
                node_module = node.module.split(".", 1)[1] if "." in node.module else None
                found.update(_targets(base, node_module, node.names))
                continue
            else:
                continue
            found.update(_targets(base, node.module, node.names))
        elif isinstance(node, ast.Import):
            for alias in node.names:
                if alias.name.split(".")[0] == PACKAGE and "." in alias.name:
                    found.add(alias.name.split(".", 1)[1])
    return found


def _targets(base, name, aliases):
    if name:
        return {".".join(base + name.split("."))}
    return {".".join(base + [alias.name]) for alias in aliases}


def problems(root):
    """One line per import against the direction, per module with no layer."""
    root = pathlib.Path(root)
    lines = []
    for path in sorted(root.rglob("*.py")):
        module = module_name(path, root)
        if not module:
            continue
        own = layer_of(module)
        if own is None:
            lines.append(f"{module}: has no place in the layers")
            continue
        for target in sorted(imported(ast.parse(path.read_text(), str(path)), module)):
            layer = layer_of(target) if layer_of(target) is not None else layer_of(target.split(".")[0])
            if layer is None:
                lines.append(f"{module}: imports {target}, which has no place in the layers")
            elif layer > own:
                lines.append(f"{module} ({LAYERS[own][0]}) imports {target} ({LAYERS[layer][0]}), a layer above")
    return lines
