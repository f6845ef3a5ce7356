#!/usr/bin/env python3
"""Fails when the product's includes break the layer order of Kor/Layers.txt: an include of a
folder on the includer's own layer or above, an include of a layer that names who alone may
include it ("only from") by anyone else, an include of another folder's Internal/ headers, a
circle of includes, a product file outside every listed layer, a folder inside Kor/Sorn that the
list does not name, or more than four files directly in Kor/Sorn.
Usage: CheckLayers.py <repository root>"""

import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]([^">]+)[">]', re.MULTILINE)
SOURCE_SUFFIXES = ('.h', '.hpp', '.cpp', '.c', '.inc')
PRODUCT = ('Kor', 'SornEngine', 'InstantMeshes')
MAX_FILES_IN_SORN = 4


def read_layers(root):
    """The layers, lowest first, and for each layer that names them the folders that alone may
    include it (a line "<layer> only from <folder> ...")."""
    layers = []
    includers = {}
    with open(os.path.join(root, 'Kor', 'Layers.txt')) as listing:
        for line in listing:
            words = line.split('#', 1)[0].split()
            if not words:
                continue
            layers.append(words[0])
            if len(words) > 1:
                if words[1:3] != ['only', 'from'] or len(words) < 4:
                    raise SystemExit(f'Kor/Layers.txt: cannot read "{line.strip()}".')
                includers[words[0]] = words[3:]
    return layers, includers


def product_files(root):
    for top in PRODUCT:
        for folder, _, names in os.walk(os.path.join(root, top)):
            for name in names:
                if name.endswith(SOURCE_SUFFIXES):
                    yield os.path.relpath(os.path.join(folder, name), root)


def layer_of(path, layers):
    folder = os.path.dirname(path)
    best = None
    for index, layer in enumerate(layers):
        if folder == layer or folder.startswith(layer + '/'):
            if best is None or len(layer) > len(layers[best]):
                best = index
    return best


def resolve(root, includer, target):
    """The repository path an include names, or None for a header outside the product."""
    candidates = [os.path.normpath(os.path.join(os.path.dirname(includer), target)), target,
                  os.path.join('InstantMeshes', 'include', target)]
    for candidate in candidates:
        if os.path.isfile(os.path.join(root, candidate)):
            return candidate
    return None


def find_circle(graph):
    """One circle of the include graph as a list of files, or None."""
    state = {}
    for start in sorted(graph):
        if start in state:
            continue
        stack = [(start, iter(sorted(graph[start])))]
        path = [start]
        state[start] = 'open'
        while stack:
            node, edges = stack[-1]
            step = next(edges, None)
            if step is None:
                state[node] = 'done'
                stack.pop()
                path.pop()
            elif state.get(step) == 'open':
                return path[path.index(step):] + [step]
            elif step not in state:
                state[step] = 'open'
                stack.append((step, iter(sorted(graph.get(step, ())))))
                path.append(step)
    return None


def internal_owner(path):
    parts = path.split('/')
    if 'Internal' in parts[:-1]:
        return '/'.join(parts[:parts.index('Internal')])
    return None


def within(path, folder):
    return path == folder or path.startswith(folder + '/')


def main(root):
    layers, includers = read_layers(root)
    faults = []
    sorn = os.path.join(root, 'Kor', 'Sorn')
    for folder, subfolders, names in os.walk(sorn):
        relative = os.path.relpath(folder, root)
        if relative != 'Kor/Sorn' and layer_of(os.path.join(relative, 'x'), layers) == layers.index('Kor/Sorn'):
            faults.append(f'{relative} is not a room named in Kor/Layers.txt.')
    loose = sorted(name for name in os.listdir(sorn) if os.path.isfile(os.path.join(sorn, name)))
    if len(loose) > MAX_FILES_IN_SORN:
        faults.append(f'Kor/Sorn holds {len(loose)} files directly ({", ".join(loose)}); '
                      f'at most {MAX_FILES_IN_SORN} belong there, the rest in its rooms.')

    graph = {}
    for path in product_files(root):
        with open(os.path.join(root, path), errors='replace') as source:
            targets = INCLUDE.findall(source.read())
        own = layer_of(path, layers)
        if own is None:
            faults.append(f'{path} belongs to no layer of Kor/Layers.txt.')
        graph[path] = set()
        for target in targets:
            resolved = resolve(root, path, target)
            if resolved is None:
                continue
            graph[path].add(resolved)
            owner = internal_owner(resolved)
            if owner and not (path.startswith(owner + '/')):
                faults.append(f'{path} includes {resolved}, which is internal to {owner}.')
            theirs = layer_of(resolved, layers)
            if own is None or theirs is None or theirs == own:
                continue
            allowed = includers.get(layers[theirs])
            if allowed and not any(within(os.path.dirname(path), folder) for folder in allowed):
                faults.append(f'{path} includes {resolved} of {layers[theirs]}, which only '
                              f'{" and ".join(allowed)} may include.')
                continue
            if theirs > own:
                faults.append(f'{path} ({layers[own]}) includes {resolved} of {layers[theirs]}, '
                              'a layer above its own.')
    circle = find_circle(graph)
    if circle:
        faults.append('Includes run in a circle: ' + ' -> '.join(circle) + '.')
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1] if len(sys.argv) > 1 else '.'))
