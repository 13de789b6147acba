#!/usr/bin/env python3
"""Resolves the permission manifests and capabilities into the tables that the
permission authority loads at start-up.

Input: a folder (normally permissions/) holding
  capabilities.toml   [[capability]] records, resolved in file order;
  every other *.toml  one permission manifest each (any depth below the folder).

A manifest:
  service = "core:window"          key of the manifest; "__app-acl__" is the
                                   application's own, named by bare identifiers
  commands = ["title", ...]        each command gets "allow-<command>" and
                                   "deny-<command>" ("_" written "-")
  default = ["allow-title", ...]   optional default set ("<service>:default");
                                   an empty list is an empty set
  [[permission]]                   further permissions: identifier, description,
                                   commands.allow, commands.deny, scope.allow,
                                   scope.deny, platforms
  [[set]]                          further sets: identifier, description,
                                   permissions (references)

A capability: identifier, description, windows, webviews (label globs), local
(bool), remote.urls (URL patterns; "${NAME}" is replaced by --define NAME=...),
platforms, permissions (references).

References: "<service>:default", "<service>:<identifier>", or a bare identifier
(the application's manifest from a capability; the same manifest from a set).

Output: C++ source for the dorvan_acl library (--output), and/or the same
tables as JSON (--json). Exit status 1 with a message on stderr when a
reference cannot be resolved or an input is malformed; nothing is written then.
"""

from __future__ import annotations

import argparse
import dataclasses
import json
import os
import pathlib
import re
import sys
import tempfile
import tomllib
from typing import Any

APP_SERVICE = "__app-acl__"
KNOWN_PLATFORMS = ("linux", "macOS", "windows", "android", "iOS")
PLACEHOLDER = re.compile(r"\$\{([A-Za-z_][A-Za-z0-9_]*)\}")


class ResolveError(Exception):
    pass


@dataclasses.dataclass
class Permission:
    identifier: str
    allow: list[str]
    deny: list[str]
    scope_allow: list[Any] | None
    scope_deny: list[Any] | None
    platforms: list[str] | None

    def has_scope(self) -> bool:
        return self.scope_allow is not None or self.scope_deny is not None


@dataclasses.dataclass
class Manifest:
    service: str
    source: pathlib.Path
    permissions: dict[str, Permission]
    default: list[str] | None
    sets: dict[str, list[str]]

    def display(self, identifier: str) -> str:
        if self.service == APP_SERVICE:
            return identifier
        return f"{self.service}:{identifier}"


@dataclasses.dataclass
class Capability:
    identifier: str
    windows: list[str]
    webviews: list[str]
    local: bool
    remote_urls: list[str]
    platforms: list[str] | None
    permissions: list[str]


# ---------------------------------------------------------------- reading


def check_keys(table: dict, allowed: set[str], where: str) -> None:
    unknown = sorted(set(table) - allowed)
    if unknown:
        raise ResolveError(f"{where}: unknown field(s) {', '.join(unknown)}")


def string_list(value: Any, where: str, *, allow_empty: bool = True) -> list[str]:
    if not isinstance(value, list) or not all(isinstance(v, str) and v for v in value):
        raise ResolveError(f"{where}: expected a list of non-empty strings")
    if not allow_empty and not value:
        raise ResolveError(f"{where}: must not be empty")
    return list(value)


def platform_list(value: Any, where: str) -> list[str] | None:
    if value is None:
        return None
    platforms = string_list(value, where)
    for p in platforms:
        if p not in KNOWN_PLATFORMS:
            raise ResolveError(f"{where}: unknown platform `{p}` (known: {', '.join(KNOWN_PLATFORMS)})")
    return platforms


def read_toml(path: pathlib.Path) -> dict:
    try:
        with path.open("rb") as f:
            return tomllib.load(f)
    except tomllib.TOMLDecodeError as e:
        raise ResolveError(f"{path}: {e}") from None


def read_manifest(path: pathlib.Path) -> Manifest:
    data = read_toml(path)
    check_keys(data, {"service", "description", "commands", "default", "permission", "set"}, str(path))
    service = data.get("service")
    if not isinstance(service, str) or not service:
        raise ResolveError(f"{path}: `service` must be a non-empty string")
    where = f"{path} (manifest `{service}`)"
    if service != APP_SERVICE and not re.fullmatch(r"[a-z][a-z0-9-]*(:[a-z][a-z0-9-]*)?", service):
        raise ResolveError(f"{where}: malformed service name")

    permissions: dict[str, Permission] = {}
    sets: dict[str, list[str]] = {}

    def add(permission: Permission) -> None:
        if permission.identifier in permissions:
            raise ResolveError(f"{where}: permission `{permission.identifier}` is defined twice")
        permissions[permission.identifier] = permission

    for command in string_list(data.get("commands", []), f"{where}: commands"):
        name = command.replace("_", "-")
        add(Permission(f"allow-{name}", [command], [], None, None, None))
        add(Permission(f"deny-{name}", [], [command], None, None, None))

    for index, entry in enumerate(data.get("permission", [])):
        at = f"{where}: permission #{index + 1}"
        check_keys(entry, {"identifier", "description", "commands", "scope", "platforms"}, at)
        identifier = entry.get("identifier")
        if not isinstance(identifier, str) or not identifier or ":" in identifier:
            raise ResolveError(f"{at}: `identifier` must be a non-empty string without ':'")
        at = f"{where}: permission `{identifier}`"
        commands = entry.get("commands", {})
        scope = entry.get("scope")
        check_keys(commands, {"allow", "deny"}, f"{at}: commands")
        if scope is not None:
            check_keys(scope, {"allow", "deny"}, f"{at}: scope")
        scope_allow = scope_deny = None
        if scope is not None:
            scope_allow = scope.get("allow")
            scope_deny = scope.get("deny")
            for name, value in (("allow", scope_allow), ("deny", scope_deny)):
                if value is not None and not isinstance(value, list):
                    raise ResolveError(f"{at}: scope.{name} must be a list")
        add(Permission(
            identifier,
            string_list(commands.get("allow", []), f"{at}: commands.allow"),
            string_list(commands.get("deny", []), f"{at}: commands.deny"),
            scope_allow,
            scope_deny,
            platform_list(entry.get("platforms"), f"{at}: platforms"),
        ))

    for index, entry in enumerate(data.get("set", [])):
        at = f"{where}: set #{index + 1}"
        check_keys(entry, {"identifier", "description", "permissions"}, at)
        identifier = entry.get("identifier")
        if not isinstance(identifier, str) or not identifier or ":" in identifier or identifier == "default":
            raise ResolveError(f"{at}: `identifier` must be a non-empty string without ':', not `default`")
        if identifier in sets or identifier in permissions:
            raise ResolveError(f"{where}: `{identifier}` is defined twice")
        sets[identifier] = string_list(entry.get("permissions", []), f"{where}: set `{identifier}`")

    default = None
    if "default" in data:
        default = string_list(data["default"], f"{where}: default")
    return Manifest(service, path, permissions, default, sets)


def substitute(text: str, defines: dict[str, str], where: str) -> str:
    def replace(match: re.Match) -> str:
        name = match.group(1)
        value = defines.get(name)
        if not value:
            raise ResolveError(f"{where}: `{text}` uses the setting {name}, which is not defined "
                               f"(pass --define {name}=...)")
        return value
    return PLACEHOLDER.sub(replace, text)


def read_capabilities(path: pathlib.Path, defines: dict[str, str]) -> list[Capability]:
    data = read_toml(path)
    check_keys(data, {"capability"}, str(path))
    capabilities: list[Capability] = []
    for index, entry in enumerate(data.get("capability", [])):
        at = f"{path}: capability #{index + 1}"
        check_keys(entry, {"identifier", "description", "windows", "webviews", "local", "remote",
                           "platforms", "permissions"}, at)
        identifier = entry.get("identifier")
        if not isinstance(identifier, str) or not identifier:
            raise ResolveError(f"{at}: `identifier` must be a non-empty string")
        at = f"capability `{identifier}`"
        if any(c.identifier == identifier for c in capabilities):
            raise ResolveError(f"{at} is defined twice")
        local = entry.get("local", False)
        if not isinstance(local, bool):
            raise ResolveError(f"{at}: `local` must be true or false")
        remote = entry.get("remote", {})
        check_keys(remote, {"urls"}, f"{at}: remote")
        urls = [substitute(u, defines, f"{at}: remote URL")
                for u in string_list(remote.get("urls", []), f"{at}: remote.urls")]
        windows = string_list(entry.get("windows", []), f"{at}: windows")
        webviews = string_list(entry.get("webviews", []), f"{at}: webviews")
        if not local and not urls:
            raise ResolveError(f"{at} applies to no page: it is neither local nor has remote URLs")
        if not windows and not webviews:
            raise ResolveError(f"{at} applies to no window and no webview")
        capabilities.append(Capability(
            identifier, windows, webviews, local, urls,
            platform_list(entry.get("platforms"), f"{at}: platforms"),
            string_list(entry.get("permissions", []), f"{at}: permissions", allow_empty=False),
        ))
    if not capabilities:
        raise ResolveError(f"{path}: no capability")
    return capabilities


def read_folder(folder: pathlib.Path, defines: dict[str, str]) -> tuple[dict[str, Manifest], list[Capability]]:
    capabilities_path = folder / "capabilities.toml"
    if not capabilities_path.is_file():
        raise ResolveError(f"{capabilities_path}: not found")
    manifests: dict[str, Manifest] = {}
    for path in sorted(folder.rglob("*.toml")):
        if path == capabilities_path:
            continue
        manifest = read_manifest(path)
        if manifest.service in manifests:
            raise ResolveError(f"{path}: manifest `{manifest.service}` is also defined in "
                               f"{manifests[manifest.service].source}")
        manifests[manifest.service] = manifest
    if APP_SERVICE not in manifests:
        raise ResolveError(f"{folder}: no manifest for `{APP_SERVICE}` (the application's own)")
    return manifests, read_capabilities(capabilities_path, defines)


# ---------------------------------------------------------------- resolving


def command_key(service: str, command: str) -> str:
    if service == APP_SERVICE:
        return command
    return f"plugin:{service.removeprefix('core:')}|{command}"


def scope_service(service: str) -> str:
    return service.removeprefix("core:")


class Resolver:
    def __init__(self, manifests: dict[str, Manifest], platform: str):
        self.manifests = manifests
        self.platform = platform
        self.allowed: dict[str, list[dict]] = {}
        self.denied: dict[str, list[dict]] = {}
        self.command_scopes: dict[str, dict[str, list]] = {}
        self.global_scopes: dict[str, dict[str, list]] = {}
        self._global_sources: set[tuple[str, str]] = set()

    def lookup(self, reference: str, home: Manifest | None):
        """Returns ("permission", manifest, Permission) or ("set", manifest, name, members), or None."""
        if ":" in reference:
            service, identifier = reference.rsplit(":", 1)
            manifest = self.manifests.get(service)
        else:
            identifier = reference
            manifest = home if home is not None else self.manifests[APP_SERVICE]
        if manifest is None or not identifier:
            return None
        if identifier == "default":
            if manifest.default is None:
                return None
            return ("set", manifest, manifest.display("default"), manifest.default)
        if identifier in manifest.permissions:
            return ("permission", manifest, manifest.permissions[identifier])
        if identifier in manifest.sets:
            return ("set", manifest, manifest.display(identifier), manifest.sets[identifier])
        return None

    def expand(self, reference: str, home: Manifest | None, capability: str, chain: list[str]):
        found = self.lookup(reference, home)
        if found is None:
            through = (" (reached through " + " -> ".join(f"`{s}`" for s in chain) + ")") if chain else ""
            raise ResolveError(f"capability `{capability}` refers to `{reference}`{through}, "
                               f"which no manifest holds")
        if found[0] == "permission":
            yield found[1], found[2]
            return
        _, manifest, name, members = found
        if name in chain:
            raise ResolveError(f"capability `{capability}`: set `{name}` contains itself "
                               f"({' -> '.join(chain + [name])})")
        for member in members:
            yield from self.expand(member, manifest, capability, chain + [name])

    def applies(self, platforms: list[str] | None) -> bool:
        return platforms is None or self.platform in platforms

    def add_capability(self, capability: Capability) -> None:
        if not self.applies(capability.platforms):
            return
        contexts = ([{"kind": "local"}] if capability.local else []) + \
                   [{"kind": "remote", "pattern": url} for url in capability.remote_urls]
        for reference in capability.permissions:
            for manifest, permission in self.expand(reference, None, capability.identifier, []):
                if not self.applies(permission.platforms):
                    continue
                self.add_permission(capability, contexts, manifest, permission)

    def add_permission(self, capability, contexts, manifest, permission) -> None:
        lists = {"allow": permission.scope_allow or [], "deny": permission.scope_deny or []}
        names_commands = bool(permission.allow or permission.deny)
        scope = None
        if permission.has_scope() and names_commands:
            scope = f"{manifest.service}:{permission.identifier}"
            self.command_scopes[scope] = lists
        elif permission.has_scope():
            source = (manifest.service, permission.identifier)
            if source not in self._global_sources:
                self._global_sources.add(source)
                target = self.global_scopes.setdefault(scope_service(manifest.service), {"allow": [], "deny": []})
                target["allow"].extend(lists["allow"])
                target["deny"].extend(lists["deny"])
        for table, commands in ((self.allowed, permission.allow), (self.denied, permission.deny)):
            for command in commands:
                entries = table.setdefault(command_key(manifest.service, command), [])
                for context in contexts:
                    entries.append({
                        "context": context,
                        "windows": capability.windows,
                        "webviews": capability.webviews,
                        "scope": scope,
                    })

    def tables(self) -> dict:
        def ordered(table):
            return {key: table[key] for key in sorted(table)}
        return {
            "allowed": ordered(self.allowed),
            "denied": ordered(self.denied),
            "command_scopes": ordered(self.command_scopes),
            "global_scopes": ordered(self.global_scopes),
            "manifests": {
                service: {
                    "permissions": {
                        identifier: {
                            "allow": p.allow, "deny": p.deny,
                            "scope_allow": p.scope_allow, "scope_deny": p.scope_deny,
                            "platforms": p.platforms,
                        } for identifier, p in sorted(m.permissions.items())
                    },
                    "default": m.default,
                    "sets": dict(sorted(m.sets.items())),
                } for service, m in sorted(self.manifests.items())
            },
        }


def resolve(folder: pathlib.Path, defines: dict[str, str], platform: str) -> dict:
    manifests, capabilities = read_folder(folder, defines)
    resolver = Resolver(manifests, platform)
    for capability in capabilities:
        resolver.add_capability(capability)
    return resolver.tables()


# ---------------------------------------------------------------- C++ output


def cpp_string(text: str) -> str:
    out = []
    for byte in text.encode("utf-8"):
        ch = chr(byte)
        if ch in "\\\"":
            out.append("\\" + ch)
        elif 0x20 <= byte < 0x7F:
            out.append(ch)
        else:
            out.append(f"\\{byte:03o}")
    return '"' + "".join(out) + '"sv'


def json_text(value: Any) -> str:
    return json.dumps(value, ensure_ascii=False, separators=(",", ":"), sort_keys=True)


class CppWriter:
    def __init__(self):
        self.lines: list[str] = []
        self._lists: dict[tuple[str, ...], str] = {}
        self._counter = 0

    def name(self, prefix: str) -> str:
        self._counter += 1
        return f"k_{prefix}_{self._counter}"

    def strings(self, values: list[str] | None) -> str:
        """A span expression over a shared array of string views."""
        if values is None:
            return "std::nullopt"
        key = tuple(values)
        if not key:
            return "string_list{}"
        if key not in self._lists:
            name = self.name("strings")
            self._lists[key] = name
            self.lines.append(f"constexpr std::string_view {name}[] = {{"
                              + ", ".join(cpp_string(v) for v in key) + "};")
        return self._lists[key]

    def json_values(self, values: list | None) -> str:
        return self.strings(None if values is None else [json_text(v) for v in values])

    def command_table(self, table: dict[str, list[dict]], prefix: str) -> str:
        if not table:
            return "{}"
        rows = []
        for key, entries in table.items():
            items = []
            for e in entries:
                context = e["context"]
                if context["kind"] == "local":
                    ctx = "{context_kind::local, {}}"
                else:
                    ctx = f"{{context_kind::remote, {cpp_string(context['pattern'])}}}"
                scope = "std::nullopt" if e["scope"] is None else cpp_string(e["scope"])
                items.append(f"    {{{ctx}, {self.strings(e['windows'])}, "
                             f"{self.strings(e['webviews'])}, {scope}}},")
            name = self.name(prefix)
            self.lines.append(f"constexpr resolved_entry {name}[] = {{")
            self.lines.extend(items)
            self.lines.append("};")
            rows.append(f"    {{{cpp_string(key)}, {name}}},")
        name = self.name(prefix + "_table")
        self.lines.append(f"constexpr command_entries {name}[] = {{")
        self.lines.extend(rows)
        self.lines.append("};")
        return name

    def scopes(self, table: dict[str, dict[str, list]], prefix: str) -> str:
        if not table:
            return "{}"
        rows = [f"    {{{cpp_string(key)}, {self.json_values(lists['allow'])}, "
                f"{self.json_values(lists['deny'])}}}," for key, lists in table.items()]
        name = self.name(prefix)
        self.lines.append(f"constexpr scope_source {name}[] = {{")
        self.lines.extend(rows)
        self.lines.append("};")
        return name

    def manifests(self, manifests: dict[str, dict]) -> str:
        rows = []
        for service, m in manifests.items():
            permissions = []
            for identifier, p in m["permissions"].items():
                permissions.append(
                    f"    {{{cpp_string(identifier)}, {self.strings(p['allow'])}, {self.strings(p['deny'])}, "
                    f"{self.json_values(p['scope_allow'])}, {self.json_values(p['scope_deny'])}, "
                    f"{self.strings(p['platforms'])}}},")
            permissions_name = "{}"
            if permissions:
                permissions_name = self.name("permissions")
                self.lines.append(f"constexpr permission {permissions_name}[] = {{")
                self.lines.extend(permissions)
                self.lines.append("};")
            sets_name = "{}"
            if m["sets"]:
                sets_name = self.name("sets")
                self.lines.append(f"constexpr permission_set {sets_name}[] = {{")
                self.lines.extend(f"    {{{cpp_string(k)}, {self.strings(v)}}}," for k, v in m["sets"].items())
                self.lines.append("};")
            default = "std::nullopt" if m["default"] is None else \
                f"permission_set{{\"default\"sv, {self.strings(m['default'])}}}"
            rows.append(f"    {{{cpp_string(service)}, {default}, {permissions_name}, {sets_name}}},")
        name = self.name("manifests")
        self.lines.append(f"constexpr manifest {name}[] = {{")
        self.lines.extend(rows)
        self.lines.append("};")
        return name


def render_cpp(tables: dict) -> str:
    w = CppWriter()
    allowed = w.command_table(tables["allowed"], "allowed")
    denied = w.command_table(tables["denied"], "denied")
    command_scopes = w.scopes(tables["command_scopes"], "command_scopes")
    global_scopes = w.scopes(tables["global_scopes"], "global_scopes")
    manifests = w.manifests(tables["manifests"])
    body = "\n".join(w.lines)
    return f"""// Generated by tools/resolve_permissions.py from permissions/. Do not edit.
#include "bridge/acl/generated_tables.h"

#include <optional>
#include <string_view>

namespace dorvan::acl {{
namespace {{

using namespace std::string_view_literals;
using string_list = std::span<const std::string_view>;

{body}

constexpr resolved_tables k_tables{{
    .allowed = {allowed},
    .denied = {denied},
    .command_scopes = {command_scopes},
    .global_scopes = {global_scopes},
    .manifests = {manifests},
}};

}}  // namespace

auto generated_tables() -> const resolved_tables& {{ return k_tables; }}

}}  // namespace dorvan::acl
"""


# ---------------------------------------------------------------- main


def write_atomically(path: pathlib.Path, text: str) -> None:
    path.parent.mkdir(parents=True, exist_ok=True)
    if path.exists() and path.read_text(encoding="utf-8") == text:
        return  # unchanged: keep the time stamp, so nothing rebuilds
    fd, tmp = tempfile.mkstemp(dir=path.parent, prefix=path.name + ".")
    with os.fdopen(fd, "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(tmp, path)


def main(argv: list[str]) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--permissions", required=True, type=pathlib.Path,
                        help="folder with capabilities.toml and the manifests")
    parser.add_argument("--define", action="append", default=[], metavar="NAME=VALUE",
                        help="a deployment setting used as ${NAME} in remote URLs")
    parser.add_argument("--platform", default="linux", choices=KNOWN_PLATFORMS,
                        help="the platform being built for")
    parser.add_argument("--output", type=pathlib.Path, help="C++ source to write")
    parser.add_argument("--json", type=pathlib.Path, help="the tables as JSON ('-' for stdout)")
    args = parser.parse_args(argv)

    defines = {}
    for item in args.define:
        name, sep, value = item.partition("=")
        if not sep or not re.fullmatch(r"[A-Za-z_][A-Za-z0-9_]*", name):
            parser.error(f"--define expects NAME=VALUE, got `{item}`")
        defines[name] = value
    try:
        tables = resolve(args.permissions, defines, args.platform)
    except ResolveError as e:
        print(f"resolve_permissions: error: {e}", file=sys.stderr)
        return 1
    if args.output:
        write_atomically(args.output, render_cpp(tables))
    if args.json:
        text = json.dumps(tables, indent=2) + "\n"
        if str(args.json) == "-":
            sys.stdout.write(text)
        else:
            write_atomically(args.json, text)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
