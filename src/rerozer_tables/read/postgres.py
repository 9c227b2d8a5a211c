"""``read_postgres``: the tables, keys and times of a PostgreSQL schema."""

from __future__ import annotations

import re
import urllib.parse
from collections.abc import Iterable, Mapping
from typing import Any

import numpy as np

from ..tables.progress import check_progress
from ..tables.table import Table
from .arrow import (
    arrow_columns,
    build_tables,
    chosen_tables,
    left_out,
    missing_schema,
    require,
    whole_numbers,
)
from .names import POSTGRES
from .schema import TimeColumn, _Schema

READER = "read_postgres"

# Base types read as they are; numeric becomes float8 (whole numeric(p, 0)
# exact integers, through its text) and every other type (uuid, enums,
# varchar, json, ...) text, in the query itself.
_AS_IS = {"int2", "int4", "int8", "float4", "float8", "bool", "date", "timestamp", "timestamptz", "text"}
_CAST = {"numeric": "float8"}
_TIME_TYPES = {"date": "DATE", "timestamp": "TIMESTAMP", "timestamptz": "TIMESTAMP"}

_TABLES = """
SELECT c.relname FROM pg_catalog.pg_class c
JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace
WHERE n.nspname = $1 AND c.relkind IN ('r', 'p') AND NOT c.relispartition
ORDER BY c.oid
"""

_SCHEMAS = "SELECT nspname FROM pg_catalog.pg_namespace ORDER BY nspname"

# Each column with the name of its type, domains resolved to their base type,
# and whether it is a whole numeric (numeric(p, 0): the scale is the low 16
# bits of the type modifier less 4).
_COLUMNS = """
SELECT c.relname, a.attname, COALESCE(b.typname, t.typname),
  COALESCE(b.typname, t.typname) = 'numeric'
    AND COALESCE(NULLIF(t.typtypmod, -1), a.atttypmod) >= 4
    AND ((COALESCE(NULLIF(t.typtypmod, -1), a.atttypmod) - 4) & 65535) = 0
FROM pg_catalog.pg_attribute a
JOIN pg_catalog.pg_class c ON c.oid = a.attrelid
JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace
JOIN pg_catalog.pg_type t ON t.oid = a.atttypid
LEFT JOIN pg_catalog.pg_type b ON b.oid = t.typbasetype AND t.typtype = 'd'
WHERE n.nspname = $1 AND a.attnum > 0 AND NOT a.attisdropped
ORDER BY c.oid, a.attnum
"""

# Primary and foreign keys in the order they were created, their columns in
# key order; a foreign key's parent with its schema. A foreign key into a
# partitioned table is listed once more for each partition (with a parent
# constraint): only the one the user declared is read.
_KEYS = """
SELECT c.relname, k.contype::text,
  ARRAY(SELECT a.attname::text FROM unnest(k.conkey) WITH ORDINALITY AS u(num, i)
        JOIN pg_catalog.pg_attribute a ON a.attrelid = k.conrelid AND a.attnum = u.num ORDER BY u.i),
  pn.nspname, p.relname,
  ARRAY(SELECT a.attname::text FROM unnest(k.confkey) WITH ORDINALITY AS u(num, i)
        JOIN pg_catalog.pg_attribute a ON a.attrelid = k.confrelid AND a.attnum = u.num ORDER BY u.i)
FROM pg_catalog.pg_constraint k
JOIN pg_catalog.pg_class c ON c.oid = k.conrelid
JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace
LEFT JOIN pg_catalog.pg_class p ON p.oid = k.confrelid
LEFT JOIN pg_catalog.pg_namespace pn ON pn.oid = p.relnamespace
WHERE n.nspname = $1 AND k.contype IN ('p', 'f') AND k.conparentid = 0
ORDER BY k.oid
"""


# Where the driver puts 'infinity' and '-infinity': the server's sentinels
# (the extreme counts since 2000), moved to 1970 with a wrap-around, far
# outside the range of the server's own times.
_INFINITY = {
    "datetime64[us]": (-(2**63) + 946_684_800_000_000 - 1, -(2**63) + 946_684_800_000_000),
    "datetime64[D]": (-(2**31) + 10_956, -(2**31) + 10_957),
}
# Where the same move wraps around the server's valid times after about the
# year 294247 (up to 294276): below the sentinel of 'infinity', above NaT (null).
_WRAPPED = {"datetime64[us]": (-(2**63) + 1, -(2**63) + 946_684_800_000_000 - 1)}


def _quote(name: str) -> str:
    return '"' + name.replace('"', '""') + '"'


def describe_server(dsn: str) -> tuple[str, str]:
    """``user@host:port/database`` of a connection string or URI, without its
    password, and the password (empty if none) to blank out of messages.

    A URI is taken apart by hand, never by a parser that raises on it or
    splits a password at a ``#``, ``/``, ``?`` or ``@`` left unencoded:
    everything before the last ``@`` is the user and the password.

    >>> describe_server("postgresql://me:secret@db.example:5433/shop")
    ('me@db.example:5433/shop', 'secret')
    >>> describe_server("host=/run/postgresql user=me password='a b' dbname=shop")
    ('me@/run/postgresql/shop', 'a b')
    >>> describe_server(" POSTGRESQL+psycopg://me:p#s/w?d@db/shop")
    ('me@db/shop', 'p#s/w?d')
    """
    uri = re.match(r"\s*postgres(?:ql)?(?:\+\w+)?://(.*)", dsn, re.IGNORECASE | re.DOTALL)
    if uri:
        # A password in the query may hold an '@' too: it is read from the
        # query, and left out of where the user information ends.
        query_password = re.search(r"[?&]password=([^&]*)", uri.group(1))
        rest = re.sub(r"([?&]password=)[^&]*", r"\1", uri.group(1))
        user_info, _, rest = rest.rpartition("@")
        user, _, password = user_info.partition(":")
        location, _, query_text = rest.partition("?")
        host_port, _, path = location.partition("/")
        host, port = host_port, ""
        with_port = re.fullmatch(r"(.*):(\d*)", host_port)
        if with_port:
            host, port = with_port.groups()
        query = dict(urllib.parse.parse_qsl(query_text.split("#")[0]))
        fields = {
            "user": urllib.parse.unquote(user) or query.get("user", ""),
            "host": urllib.parse.unquote(host) or query.get("host", ""),
            "port": port or query.get("port", ""),
            "dbname": urllib.parse.unquote(path.split("#")[0]) or query.get("dbname", ""),
            "password": password or (query_password.group(1) if query_password else ""),
        }
    else:
        fields = {
            key: value[1:-1].replace("\\'", "'") if value.startswith("'") else value
            for key, value in re.findall(r"(\w+)\s*=\s*('(?:[^'\\]|\\.)*'|\S+)", dsn)
        }
    host = fields.get("host") or "localhost"
    port = f":{fields['port']}" if fields.get("port") else ""
    user = f"{fields['user']}@" if fields.get("user") else ""
    database = f"/{fields['dbname']}" if fields.get("dbname") else ""
    return f"{user}{host}{port}{database}", fields.get("password", "")


def _secrets(dsn: str, password: str) -> tuple[str, ...]:
    """What no message may show of a connection string's password, longest
    first: the password as written and decoded, the raw text after every
    ``password=``, and each piece of three characters or more between the
    characters a URI splits at, so that a driver quoting a fragment of a
    misread URI shows no part of it either."""
    raw = [password] + re.findall(r"password\s*=\s*('(?:[^'\\]|\\.)*'|[^&\s]+)", dsn)
    forms = set()
    for text in raw:
        for form in (text, urllib.parse.unquote(text), urllib.parse.quote(text, safe="")):
            forms.add(form)
            forms.update(piece for piece in re.split(r"[#/?@&=:'\s]|%[0-9A-Fa-f]{2}", form) if len(piece) >= 3)
    return tuple(sorted((form for form in forms if form), key=len, reverse=True))


def _scrub(text: str, secrets: tuple[str, ...]) -> str:
    for secret in secrets:
        text = text.replace(secret, "***")
    return text


def _driver_text(error: BaseException) -> str:
    """The driver's message in one line: no status prefix or query."""
    text = str(error).split("Query was:")[0].split("SQLSTATE:")[0]
    text = " ".join(re.sub(r"^[A-Z_]+: (\[libpq\] )?", "", text.strip()).split())
    # The server's own words, where it said any, without the driver's steps.
    said = re.search(r"\b(?:ERROR|FATAL): (.*)", text)
    return said.group(1) if said else text


def _rows(data: Any) -> list[tuple[Any, ...]]:
    """The rows of a small Arrow result (a catalogue query) as tuples."""
    return list(zip(*(column.to_pylist() for column in data.columns)))


def _failure(error: BaseException, server: str, secrets: tuple[str, ...], doing: str) -> Exception:
    """One clear error for a failed call into the driver, without ``secrets``."""
    # The description is built from the parsed fields, never from the password.
    text = f"PostgreSQL server {server}: {doing} failed: {_scrub(_driver_text(error), secrets)}"
    state = str(getattr(error, "sqlstate", None) or "")
    if state == "42501":
        return PermissionError(text)
    if state[:2] in ("08", "28", "57") or type(error).__name__ == "OperationalError" or doing == "connecting":
        return ConnectionError(text)
    return RuntimeError(text)


def read_postgres(
    dsn_or_connection: str | Any,
    schema: str = "public",
    tables: Iterable[str] | None = None,
    time_columns: Mapping[str, TimeColumn] | None = None,
    progress: bool | None = None,
) -> dict[str, Table]:
    """Read the tables of a PostgreSQL schema as ``Table`` objects.

    The tables of ``schema`` in the order they were created (or those named
    in ``tables``, in that order: it is the order of the graph's edge
    types), their primary keys and their foreign keys (in the order they
    were created) come from the server's catalogue, and are checked as
    ``read_sqlite`` checks them: a composite foreign key is refused (give the
    parent a single-column surrogate key), a table with a composite primary
    key is read without one. A foreign key to a table outside ``schema`` or
    left out of ``tables`` raises ValueError. A table's time column is its
    one column of type date, timestamp or timestamptz; ``time_columns``
    chooses another (or ``(column, unit)`` for integer epoch times, or None
    for none) as in ``read_sqlite``.

    The rows come in primary-key order (the server's own order for a table
    without one) through the ADBC PostgreSQL driver's binary COPY into Arrow
    and then numpy, without a Python object per value. Integers stay int64;
    numeric becomes float64; timestamptz becomes UTC datetime64[us];
    text, varchar, uuid, enums and every other type become strings; nulls
    become NaN or NaT (see ``rerozer_tables.read.arrow`` for the columns whose
    nulls numpy cannot hold). Booleans and enums are features.

    ``dsn_or_connection`` is a libpq URI or key=value string, opened and
    closed here (all tables are read in one read-only repeatable-read
    transaction, so from one snapshot), or an open
    ``adbc_driver_postgresql.dbapi`` connection, used as it is and left
    open. ``progress`` shows a bar over
    the tables read: None (the default) shows it when reading takes more
    than a couple of seconds and stderr is a terminal outside CI, False
    never, True always.
    Needs ``pip install "rerozer[postgres]"``.

    Raises
    ------
    ConnectionError
        When the server cannot be reached, refuses the login, or closes the
        connection during the read.
    PermissionError
        When the user may not read a table.
    ValueError
        For a missing table, a key the tables cannot hold, and the errors
        of ``read_sqlite``; each message names the server (without the
        password), the schema, the table and the column.

    Examples
    --------
    >>> tables = read_postgres("postgresql://me:secret@db.example/shop")  # doctest: +SKIP
    >>> tables["orders"].foreign_keys  # doctest: +SKIP
    {'customer_id': 'customers'}
    """
    check_progress(progress)
    require("pyarrow", "postgres", READER)
    dbapi = require("adbc_driver_postgresql.dbapi", "postgres", READER)
    if isinstance(dsn_or_connection, str):
        server, password = describe_server(dsn_or_connection)
        secrets = _secrets(dsn_or_connection, password)
        try:
            connection = dbapi.connect(dsn_or_connection)
        except Exception as error:
            raise _failure(error, server, secrets, "connecting") from None
        try:
            try:
                with connection.cursor() as cursor:
                    # Every table from one snapshot: rows written during the
                    # read cannot leave a foreign key without its parent row.
                    cursor.execute("SET TRANSACTION ISOLATION LEVEL REPEATABLE READ, READ ONLY")
            except Exception as error:
                raise _failure(error, server, secrets, "starting a read-only transaction") from None
            return _read(connection, server, secrets, schema, tables, time_columns, progress)
        finally:
            try:
                connection.close()
            except Exception:  # noqa: BLE001 (a lost connection may not close cleanly)
                pass
    return _read(dsn_or_connection, "(given connection)", (), schema, tables, time_columns, progress)


def _read(
    connection: Any,
    server: str,
    secrets: tuple[str, ...],
    schema: str,
    wanted: Iterable[str] | None,
    time_columns: Mapping[str, TimeColumn] | None,
    progress: bool | None,
) -> dict[str, Table]:
    where = f"PostgreSQL server {server}, schema {schema}"

    def query(sql: str, doing: str, *parameters: str) -> Any:
        try:
            with connection.cursor() as cursor:
                cursor.execute(sql, parameters=parameters or None)
                return cursor.fetch_arrow_table()
        except Exception as error:
            raise _failure(error, server, secrets, doing) from None

    catalogue = f"reading the catalogue of schema {schema}"
    present = [str(v) for v in query(_TABLES, catalogue, schema).column(0).to_pylist()]
    if not present:
        schemas_present = [str(v) for v in query(_SCHEMAS, catalogue).column(0).to_pylist()]
        if schema not in schemas_present:  # names of schemas, as of tables, are exact
            raise missing_schema(where, schema, schemas_present)
    wanted = None if wanted is None else list(wanted)
    names = chosen_tables(where, present, wanted, POSTGRES)
    columns: dict[str, list[tuple[str, str]]] = {name: [] for name in names}
    whole: dict[str, set[str]] = {name: set() for name in names}
    for table, column, type_name, is_whole in _rows(query(_COLUMNS, catalogue, schema)):
        if table in columns:
            columns[table].append((column, type_name))
            if is_whole:
                whole[table].add(column)
    schemas = {
        name: _Schema([(c, _TIME_TYPES.get(t, t)) for c, t in columns[name]], [], [], POSTGRES)
        for name in names
    }
    types = {name: dict(columns[name]) for name in names}
    for table, kind, child, parent_schema, parent, referred in _rows(query(_KEYS, catalogue, schema)):
        if table not in schemas:
            continue
        if kind == "p":
            schemas[table].primary_key = list(child)
            continue
        if parent_schema != schema:
            raise ValueError(
                f"{where}: {table}.{child[0]} refers to {parent_schema}.{parent}, outside the "
                f"schema {schema}: read that schema's tables separately, or drop the key"
            )
        if parent not in schemas:
            raise left_out(where, table, child[0], parent, wanted)
        schemas[table].foreign_keys.append((list(child), parent, list(referred)))

    def read(name: str, table_schema: _Schema, key: str | None, time_column: str | None) -> dict[str, Any]:
        selected = []
        for column, _ in table_schema.columns:
            type_name = types[name][column]
            if column in whole[name]:
                target = "text"  # made exact integers below
            else:
                target = type_name if type_name in _AS_IS else _CAST.get(type_name, "text")
            selected.append(f"{_quote(column)}::{target} AS {_quote(column)}")
        source = f"{_quote(schema)}.{_quote(name)}"
        if not selected:  # nothing to read but the row count
            count = query(f"SELECT count(*) FROM {source}", f"reading {schema}.{name}").column(0)[0]
            return {"rowid": np.arange(count.as_py(), dtype=np.int64)}
        keys = ", ".join(map(_quote, table_schema.primary_key))
        order = f" ORDER BY {keys}" if keys else ""
        data = query(f"SELECT {', '.join(selected)} FROM {source}{order}", f"reading {schema}.{name}")
        for column in whole[name]:
            data = data.set_column(
                data.column_names.index(column), column, whole_numbers(data.column(column))
            )
        return arrow_columns(data, f"{schema}.{name}", _INFINITY, time_column, _WRAPPED)

    return build_tables(where, names, schemas, time_columns, read, POSTGRES, progress, READER)
