#!/usr/bin/env python3
"""Reads packet-log records, one per line, parses each with json.loads and
prints it back flattened in the order its keys came: path=value pairs
separated by "; ", values as JSON strings, list elements as "[]". Exits
non-zero when a record is not JSON or not framed as a record."""
import json
import sys


class Obj(list):
    pass


def flatten(node, prefix, out):
    for key, value in node:
        path = prefix + key
        if isinstance(value, Obj):
            flatten(value, path + ".", out)
        elif isinstance(value, list):
            for element in value:
                flatten(element, path + "[].", out)
        else:
            out.append(path + "=" + json.dumps(value, ensure_ascii=False))


with open(sys.argv[1], encoding="utf-8") as f:
    for line in f.read().split("\n")[:-1]:
        if not line.startswith('{ "packetType": "tusb", "data": { ') or not line.endswith(" } } "):
            sys.exit("not a record: " + line)
        out = []
        flatten(json.loads(line, object_pairs_hook=Obj), "", out)
        print("; ".join(out))
