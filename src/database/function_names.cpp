#include "database/function_names.h"

#include <algorithm>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "database/query.h"

namespace qv {
namespace {

// Every function of one of the names, beside whether it is an
// extension's. The built-ins are the functions the server was made with:
// their oids lie below 16384 (FirstNormalObjectId), which no later object
// gets, even in pg_catalog, where a superuser may put functions of their
// own. Extensions may install into pg_catalog too, so their functions are
// found by the extension's dependency, not by the schema. The dependency is
// probed per function through its index (a plain subquery would be planned
// as a hash of every extension's dependencies), and only for functions made
// after the server's own catalog was written: those below oid 10000 come
// with it, are pinned, and are never an extension's (initdb's later
// objects, such as plpgsql's handlers, which are an extension's, come
// after). pg_proc is catalog 1255. The names go as name[], which the index
// on proname serves and which cuts each to the 63 bytes the server keeps
// of a name. Every function and operator is named by pg_catalog's name:
// the database owner's own, in a schema searched first or a better fit
// for the arguments, is never run instead.
#define QV_POSTGRES_FUNCTIONS_NAMED(MATCH)                                                                      \
  " FROM pg_catalog.pg_proc p LEFT JOIN LATERAL (SELECT true AS e FROM pg_catalog.pg_depend d WHERE p.oid "      \
  "OPERATOR(pg_catalog.>=) 10000::pg_catalog.oid AND d.classid OPERATOR(pg_catalog.=) 1255::pg_catalog.oid AND " \
  "d.objid OPERATOR(pg_catalog.=) p.oid AND d.objsubid OPERATOR(pg_catalog.=) 0 AND d.deptype "                  \
  "OPERATOR(pg_catalog.=) 'e' LIMIT 1) x ON true WHERE " MATCH
#define QV_POSTGRES_BUILT_IN "p.oid OPERATOR(pg_catalog.<) 16384::pg_catalog.oid AND x.e IS NULL"
#define QV_POSTGRES_VOLATILE "p.provolatile OPERATOR(pg_catalog.=) 'v'"
// One row per function: whether it is outside the built-ins, whether it is
// a volatile function of an extension, its name, and whether it is a
// volatile built-in.
#define QV_POSTGRES_NAMED_FUNCTIONS(NAME, MATCH)                                                                \
  "SELECT (NOT ((" QV_POSTGRES_BUILT_IN ") IS TRUE))::pg_catalog.int4, (" QV_POSTGRES_VOLATILE " AND x.e IS NOT "  \
  "NULL)::pg_catalog.int4, " NAME ", (" QV_POSTGRES_VOLATILE " AND " QV_POSTGRES_BUILT_IN ")::pg_catalog.int4"  \
  QV_POSTGRES_FUNCTIONS_NAMED(MATCH)
// The words come through a sub-select: the planner cannot see them, so the
// plan it makes once serves every run, instead of a plan made again for
// each list of words, which costs several times the look-up itself.
#define QV_POSTGRES_EXACT_CASE "p.proname OPERATOR(pg_catalog.=) ANY ((SELECT $1::pg_catalog.name[])::pg_catalog.name[])"
// A quoted word keeps its case in PostgreSQL: "F" names F, which the
// lexer's lowered word would miss, so such texts compare the words without
// case; the names that are no words (EXACT, the parameter's number) are
// compared as they are.
#define QV_POSTGRES_ANY_CASE(EXACT)                                                                             \
  "(pg_catalog.lower(p.proname::pg_catalog.text) OPERATOR(pg_catalog.=) ANY ((SELECT "                          \
  "$1::pg_catalog.name[])::pg_catalog.text[]) OR p.proname OPERATOR(pg_catalog.=) ANY ((SELECT $" EXACT         \
  "::pg_catalog.name[])::pg_catalog.name[]))"
// What a read may reach besides the functions it names, from the names its
// text writes (NAMES, a name[], each taken for a type's and a collation's)
// and the operators it may call (OPERATORS, runs of operator names parted by
// blanks): the objects of the database's own making (oid 16384 and up; the
// server's own are below) the server may use when it reads, plans or runs
// it, each as its catalog's oid (c) and its own (o). From the types of those
// names (a table's or a view's row type among them), what each object's
// catalog entry depends on: a row type's relation; a relation's column types
// and collations, a foreign table's server, its wrapper and the wrapper's
// handler, an access method, a partition key's operator classes; a type's
// input, output and modifier functions, a domain's base type and an array's
// element, a range's subtype, canonical and difference functions; the
// functions, operators, types, collations and operator classes that the
// expressions of rules, policies, constraints and indexes use, and the
// relations a view or a policy reads. And what depends on an object and
// comes with it when it is read: a view's rule, a relation's policies,
// constraints, indexes, inheritance children and partitions, a constraint's
// index; a type's array type, a domain's constraints, and the operators,
// casts and operator classes made for a type, with every function of one to
// three arguments that takes or gives it (an operator or a cast dropped
// between the bind and the gate leaves its function in the bound read, so
// such a function is taken to be one). Beside those, the owner's operators
// whose name is in OPERATORS and that take the server's own types (or types
// an implicit cast makes from them), and the owner's casts between two of
// the server's own types. pg_depend keeps no entry for what the server pins,
// which is all its own. Catalog oids: pg_class 1259, pg_type 1247, pg_proc
// 1255, pg_operator 2617, pg_cast 2605, pg_rewrite 2618, pg_policy 3256,
// pg_constraint 2606, pg_collation 3456, pg_opclass 2616, pg_opfamily 2753,
// pg_am 2601, pg_foreign_server 1417, pg_foreign_data_wrapper 2328. Each
// name is looked up through its index (a sub-select kept from being pulled
// up), and the parameters come through sub-selects, as the gate's words do,
// so that the plan made once serves every run. What the executor sets up for
// each part of the plan costs more than the look-ups themselves: the parts
// are kept few.
#define QV_OID(N) #N "::pg_catalog.oid"
#define QV_OIDS(LIST) "'{" LIST "}'::pg_catalog.oid[]"
#define QV_IS(COLUMN, N) COLUMN " OPERATOR(pg_catalog.=) " QV_OID(N)
#define QV_OWN(COLUMN) COLUMN " OPERATOR(pg_catalog.>=) " QV_OID(16384)
#define QV_SERVERS(COLUMN) COLUMN " OPERATOR(pg_catalog.<) " QV_OID(16384)
#define QV_ONE_OF(COLUMN, LIST) COLUMN " OPERATOR(pg_catalog.=) ANY (" QV_OIDS(LIST) ")"
#define QV_POSTGRES_REACHED(NAMES, OPERATORS)                                                                    \
  "WITH RECURSIVE qv_reached(c, o) AS (SELECT s.c, s.o FROM pg_catalog.unnest((SELECT " NAMES "::pg_catalog.name[])) " \
  "n(n), LATERAL (SELECT " QV_OID(1247) " AS c, t.oid AS o FROM pg_catalog.pg_type t WHERE t.typname "             \
  "OPERATOR(pg_catalog.=) n.n UNION ALL SELECT " QV_OID(3456) ", l.oid FROM pg_catalog.pg_collation l WHERE "      \
  "l.collname OPERATOR(pg_catalog.=) n.n OFFSET 0) s UNION ALL SELECT " QV_OID(2617) ", p.oid FROM "                \
  "pg_catalog.pg_operator p "                                                                                      \
  "WHERE " QV_OWN("p.oid") " AND pg_catalog.strpos((SELECT " OPERATORS "::pg_catalog.text), "                      \
  "p.oprname::pg_catalog.text) OPERATOR(pg_catalog.>) 0 AND ((" QV_SERVERS("p.oprleft") " AND "                   \
  QV_SERVERS("p.oprright") ") OR EXISTS (SELECT FROM pg_catalog.pg_cast k WHERE k.casttarget "                    \
  "OPERATOR(pg_catalog.=) ANY (ARRAY[p.oprleft, p.oprright]) AND k.castcontext OPERATOR(pg_catalog.=) 'i' AND "     \
  QV_SERVERS("k.castsource") ")) UNION ALL SELECT " QV_OID(2605) ", k.oid FROM pg_catalog.pg_cast k WHERE "        \
  QV_OWN("k.oid") " AND " QV_SERVERS("k.castsource") " AND " QV_SERVERS("k.casttarget") " UNION SELECT x.c, x.o " \
  "FROM qv_reached w, LATERAL (SELECT d.refclassid AS c, d.refobjid AS o "                                          \
  "FROM pg_catalog.pg_depend d WHERE d.classid OPERATOR(pg_catalog.=) w.c AND d.objid OPERATOR(pg_catalog.=) w.o "   \
  "UNION ALL SELECT d.classid, d.objid FROM pg_catalog.pg_depend d WHERE d.refclassid OPERATOR(pg_catalog.=) w.c "   \
  "AND d.refobjid OPERATOR(pg_catalog.=) w.o AND CASE WHEN " QV_IS("w.c", 1259) " THEN (" QV_IS("d.classid", 1259) \
  " AND d.deptype OPERATOR(pg_catalog.<>) 'i') OR (" QV_ONE_OF("d.classid", "3256,2606") " AND d.deptype "          \
  "OPERATOR(pg_catalog.=) 'a') OR (" QV_IS("d.classid", 2618) " AND d.deptype OPERATOR(pg_catalog.=) 'i') WHEN "   \
  QV_IS("w.c", 1247) " THEN " QV_ONE_OF("d.classid", "2617,2605,2616,2606") " OR (" QV_IS("d.classid", 1247)       \
  " AND d.deptype OPERATOR(pg_catalog.=) 'i') OR (" QV_IS("d.classid", 1255) " AND EXISTS (SELECT FROM "           \
  "pg_catalog.pg_proc f WHERE f.oid OPERATOR(pg_catalog.=) d.objid AND f.prokind OPERATOR(pg_catalog.=) 'f' AND "   \
  "NOT f.proretset AND f.pronargs OPERATOR(pg_catalog.>=) 1 AND f.pronargs OPERATOR(pg_catalog.<=) 3)) WHEN "       \
  QV_IS("w.c", 2606) " THEN " QV_IS("d.classid", 1259) " ELSE false END) x WHERE " QV_OWN("w.o") " AND "          \
  QV_OWN("x.o") ") "
// One row for each reached object that runs code or orders values of its
// maker's (a function, a collation, an operator class or family, an
// access method), which fails on the server; none where every one is the
// server's own.
#define QV_POSTGRES_REACHED_OUTSIDE                                                                               \
  "SELECT ('reaches what is not a built-in: ' OPERATOR(pg_catalog.||) w.c::pg_catalog.text OPERATOR(pg_catalog.||) " \
  "'/' OPERATOR(pg_catalog.||) w.o::pg_catalog.text)::pg_catalog.int4, NULL::pg_catalog.text FROM qv_reached w "     \
  "WHERE " QV_OWN("w.o") " AND " QV_ONE_OF("w.c", "1255,3456,2616,2753,2601")
// The gate's row that says the database holds such types (below), and the
// one that gives the state of the server's commits it saw; its other rows
// are 0.
#define QV_POSTGRES_OWN_INPUT_NOTED "2"
constexpr std::int64_t kPostgresOwnInputNoted = 2;
#define QV_POSTGRES_COMMITS_NOTED "3"
constexpr std::int64_t kPostgresCommitsNoted = 3;
// The state of the server's commits as the statement sees them: its
// snapshot (SNAPSHOT names the function that gives it: which transactions
// it counts as committed, and which as under way), the moment the server
// started and the database; none on a standby, whose snapshots leave out
// the transactions under way. Two statements of transactions that wrote
// nothing, begun by the statements of the read (so each statement reads
// the catalog as it stands when it starts), that see the same state see the
// same catalog of the same database:
// - every change to the catalog is a transaction's, which holds a
//   transaction id from its first write on (a subtransaction's comes with
//   its top transaction's), and is seen by others from its commit on; a
//   prepared transaction stays under way until it is committed;
// - a snapshot is the transactions ended so far: its xmax is one past the
//   last transaction that ended, and its list those under way below that;
//   every commit or abort either raises the xmax or takes a transaction
//   from the list, and with the same xmax the list only shrinks (ids given
//   out later are never below it), so no snapshot recurs once a
//   transaction ended; the ids have 64 bits (with their epoch) and never
//   wrap;
// - a server started again (a dump restored into another cluster, a
//   backup brought back to an earlier moment) has started at another
//   moment, and another database of the same server (through a proxy that
//   was pointed elsewhere) has another name, as a database dropped and made
//   again under the same name has had commits in between.
#define QV_POSTGRES_COMMITS(SNAPSHOT)                                                                           \
  "CASE WHEN pg_catalog.pg_is_in_recovery() THEN NULL ELSE pg_catalog." SNAPSHOT "()::pg_catalog.text "         \
  "OPERATOR(pg_catalog.||) ' ' OPERATOR(pg_catalog.||) pg_catalog.pg_postmaster_start_time()::pg_catalog.text "  \
  "OPERATOR(pg_catalog.||) ' ' OPERATOR(pg_catalog.||) pg_catalog.current_database()::pg_catalog.text END"
// Has the session take in every change to the catalog committed so far,
// after what comes before it (an Append runs its parts one after the
// other): PostgreSQL does so whenever it takes a lock that the session
// does not hold yet. The lock is on oid 0, which no relation bears, so
// that no statement before can hold it already (as it could the lock of a
// relation the read names); the server gives it back at once, finding no
// such relation. A function dropped or renamed a moment ago is then found
// no more by a copy the session kept. COLUMNS follow its 0.
#define QV_POSTGRES_TAKE_IN_CHANGES(COLUMNS) \
  "SELECT 0" COLUMNS " WHERE pg_catalog.pg_relation_size(0::pg_catalog.regclass, 'main') IS NOT NULL"
// The database holds a type that depends on a function of the owner's: its
// input function, its modifier input, a range's canonical function (and
// its output functions, which count too).
#define QV_POSTGRES_OWN_INPUT_TYPES(COLUMNS)                                                                     \
  "SELECT " COLUMNS " FROM pg_catalog.pg_depend d WHERE " QV_IS("d.refclassid", 1255) " AND " QV_OWN("d.refobjid")  \
  " AND " QV_IS("d.classid", 1247) " LIMIT 1"
// The gate: its first column fails on the server for every row but those
// of built-ins that are not an extension's (with $2, nor volatile, but for
// the harmless ones in $3), and is 0 for those. It depends on the row, so
// the planner cannot fold it into a failure of every run, and an answer the
// condition cannot make sure of (a null) fails too. $3 comes as text, read
// as names only where a volatile function is to be told apart, not with
// every run. After those rows, the rows of what the read reaches (see
// QV_POSTGRES_REACHED), none where it is all the server's own; one row
// that says whether the database holds types of the owner's input, and one
// with the state of the server's commits the statement saw (in its second
// column), which is that of every catalog read before; last, the session
// takes in the changes committed so far.
#define QV_POSTGRES_GATED_FUNCTIONS(MATCH, SNAPSHOT)                                                            \
  "SELECT CASE WHEN (" QV_POSTGRES_BUILT_IN " AND NOT ($2::pg_catalog.bool AND " QV_POSTGRES_VOLATILE           \
  " AND NOT p.proname OPERATOR(pg_catalog.=) ANY ((SELECT $3::pg_catalog.text::pg_catalog.name[])::"               \
  "pg_catalog.name[]))) IS TRUE THEN 0 ELSE ('function outside the built-ins: ' OPERATOR(pg_catalog.||) "         \
  "p.proname)::pg_catalog.int4 END, NULL::pg_catalog.text"                                                        \
  QV_POSTGRES_FUNCTIONS_NAMED(MATCH) " UNION ALL " QV_POSTGRES_REACHED_OUTSIDE " UNION ALL SELECT "               \
  QV_POSTGRES_OWN_INPUT_NOTED ", NULL::pg_catalog.text WHERE EXISTS (" QV_POSTGRES_OWN_INPUT_TYPES("") ") UNION "  \
  "ALL SELECT " QV_POSTGRES_COMMITS_NOTED ", " QV_POSTGRES_COMMITS(SNAPSHOT) " UNION ALL "                         \
  QV_POSTGRES_TAKE_IN_CHANGES(", NULL::pg_catalog.text")
constexpr std::string_view kPostgresNamedFunctions =
    QV_POSTGRES_NAMED_FUNCTIONS("p.proname::pg_catalog.text", QV_POSTGRES_EXACT_CASE);
constexpr std::string_view kPostgresNamedFunctionsAnyCase =
    QV_POSTGRES_NAMED_FUNCTIONS("pg_catalog.lower(p.proname::pg_catalog.text)", QV_POSTGRES_ANY_CASE("2"));
// The gate after the read is bound, the names of what it reaches after
// those of the functions; for servers from version 13 on, and before it
// (whose snapshots only the older function gives).
constexpr std::string_view kPostgresGatedFunctions = QV_POSTGRES_REACHED("$4", "$5")
    QV_POSTGRES_GATED_FUNCTIONS(QV_POSTGRES_EXACT_CASE, "pg_current_snapshot");
constexpr std::string_view kPostgresGatedFunctionsAnyCase = QV_POSTGRES_REACHED("$5", "$6")
    QV_POSTGRES_GATED_FUNCTIONS(QV_POSTGRES_ANY_CASE("4"), "pg_current_snapshot");
constexpr std::string_view kPostgres12GatedFunctions = QV_POSTGRES_REACHED("$4", "$5")
    QV_POSTGRES_GATED_FUNCTIONS(QV_POSTGRES_EXACT_CASE, "txid_current_snapshot");
constexpr std::string_view kPostgres12GatedFunctionsAnyCase = QV_POSTGRES_REACHED("$5", "$6")
    QV_POSTGRES_GATED_FUNCTIONS(QV_POSTGRES_ANY_CASE("4"), "txid_current_snapshot");
// The gate, or the look before the parsing, in place of the catalog reads
// where an earlier gate of the connection found every one of the read's
// words, names and operators leading to nothing but the server's own, in
// the state of the server's commits $1: it fails on the server where the
// state is another now (a commit since may have changed any of it), and
// has the session take in the changes committed so far.
#define QV_POSTGRES_COMMITS_CHANGED_MARK "the server committed changes since the names of the read were checked"
constexpr std::string_view kPostgresCommitsChangedMark = QV_POSTGRES_COMMITS_CHANGED_MARK;
#define QV_POSTGRES_COMMITS_UNCHANGED(SNAPSHOT)                                                                 \
  "SELECT ('" QV_POSTGRES_COMMITS_CHANGED_MARK ": ' OPERATOR(pg_catalog.||) COALESCE(s.s, '-'))::pg_catalog.int4 " \
  "FROM (SELECT " QV_POSTGRES_COMMITS(SNAPSHOT) " AS s) s WHERE (s.s OPERATOR(pg_catalog.=) "                    \
  "$1::pg_catalog.text) IS NOT TRUE UNION ALL " QV_POSTGRES_TAKE_IN_CHANGES("")
constexpr std::string_view kPostgresCommitsUnchanged = QV_POSTGRES_COMMITS_UNCHANGED("pg_current_snapshot");
constexpr std::string_view kPostgres12CommitsUnchanged = QV_POSTGRES_COMMITS_UNCHANGED("txid_current_snapshot");
// Before the read is parsed: parsing reads each constant into its type,
// running that type's input function (its modifier's too, and a range's
// canonical one), which the gate after the bind would see only once they
// ran. Where no type of the database depends on a function of the
// owner's (its input, output and modifier functions, a range's canonical
// one, ...), no constant can run one: the first statement makes sure of
// that, and fails otherwise (on a row: a failure of every run would be
// found when it is planned); the second looks at what the read reaches as
// the gate does. The gate says which holds, for the next read.
#define QV_POSTGRES_OWN_INPUT_MARK "a type reads its constants by a function outside the built-ins"
constexpr std::string_view kPostgresOwnInputMark = QV_POSTGRES_OWN_INPUT_MARK;
constexpr std::string_view kPostgresNoOwnInput = QV_POSTGRES_OWN_INPUT_TYPES(
    "('" QV_POSTGRES_OWN_INPUT_MARK ": ' OPERATOR(pg_catalog.||) d.objid::pg_catalog.text)::pg_catalog.int4");
constexpr std::string_view kPostgresReachedBeforeParsing =
    QV_POSTGRES_REACHED("$1", "$2") QV_POSTGRES_REACHED_OUTSIDE;
#undef QV_POSTGRES_OWN_INPUT_MARK
#undef QV_POSTGRES_COMMITS_UNCHANGED
#undef QV_POSTGRES_COMMITS_CHANGED_MARK
#undef QV_POSTGRES_TAKE_IN_CHANGES
#undef QV_POSTGRES_COMMITS
#undef QV_POSTGRES_COMMITS_NOTED
#undef QV_POSTGRES_OWN_INPUT_TYPES
#undef QV_POSTGRES_OWN_INPUT_NOTED
#undef QV_POSTGRES_GATED_FUNCTIONS
#undef QV_POSTGRES_REACHED_OUTSIDE
#undef QV_POSTGRES_REACHED
#undef QV_ONE_OF
#undef QV_SERVERS
#undef QV_OWN
#undef QV_IS
#undef QV_OIDS
#undef QV_OID
#undef QV_POSTGRES_ANY_CASE
#undef QV_POSTGRES_EXACT_CASE
#undef QV_POSTGRES_NAMED_FUNCTIONS
#undef QV_POSTGRES_VOLATILE
#undef QV_POSTGRES_BUILT_IN
#undef QV_POSTGRES_FUNCTIONS_NAMED
// Function names are case-insensitive in MySQL and MariaDB. The words go
// as one comma-separated parameter: they hold no comma.
constexpr std::string_view kMysqlNamedFunctions =
    "SELECT 1 FROM information_schema.ROUTINES WHERE ROUTINE_TYPE = 'FUNCTION' AND FIND_IN_SET(LOWER(ROUTINE_NAME), "
    "?) > 0 UNION ALL SELECT 1 FROM mysql.func WHERE FIND_IN_SET(LOWER(name), ?) > 0 LIMIT 1";
// A user who may not read mysql.func: loadable functions are reached only
// by a call, and a call the agent's list does not hold asks anyway (their
// names cannot be those of built-ins).
constexpr std::string_view kMysqlStoredFunctions =
    "SELECT 1 FROM information_schema.ROUTINES WHERE ROUTINE_TYPE = 'FUNCTION' AND FIND_IN_SET(LOWER(ROUTINE_NAME), "
    "?) > 0 LIMIT 1";

// An array's text of the names, each quoted (a backslash escaping `"` and
// itself).
template <typename Name>
std::string postgres_name_array(std::span<const Name> names, std::span<const std::string> more = {}) {
  std::string list = "{";
  bool first = true;
  const auto add = [&](std::string_view name) {
    list += first ? "\"" : ",\"";
    first = false;
    for (const char c : name) {
      if (c == '"' || c == '\\') list += '\\';
      list += c;
    }
    list += '"';
  };
  for (const Name& name : names) add(name);
  for (const std::string& name : more) add(name);
  return list + "}";
}

std::string_view postgres_lookup(const SqlFunctionWords& words) {
  return words.quoted ? kPostgresNamedFunctionsAnyCase : kPostgresNamedFunctions;
}

// The look-up's parameters: the words (with the exact names where case
// counts in every name), and the exact names apart where the words are
// compared without case. The gate's go between them: whether volatile
// functions close it, and which volatile ones do not.
std::vector<DbParam> postgres_lookup_params(const SqlFunctionWords& words, std::optional<bool> gated = std::nullopt) {
  std::vector<DbParam> params;
  params.emplace_back(words.quoted ? postgres_name_array(std::span<const std::string>(words.words))
                                   : postgres_name_array(std::span<const std::string>(words.words), words.exact));
  if (gated) {
    params.emplace_back(std::string(*gated ? "true" : "false"));
    // The same for every run: written once.
    static const std::string harmless = postgres_name_array(postgres_harmless_volatile_functions());
    params.emplace_back(harmless);
  }
  if (words.quoted) params.emplace_back(postgres_name_array(std::span<const std::string>(words.exact)));
  return params;
}

DbNamedFunctions postgres_answer(DbRows& rows) {
  DbNamedFunctions out;
  while (rows.next()) {
    out.outside_built_ins = out.outside_built_ins || rows.get_i64(0).value_or(1) != 0;
    const std::optional<std::string> name = rows.get_text(2);
    out.volatile_denied = out.volatile_denied || rows.get_i64(1).value_or(1) != 0 ||
                          (rows.get_i64(3).value_or(1) != 0 && !(name && postgres_volatile_function_is_harmless(*name)));
  }
  return out;
}

DbNamedFunctions read_postgres(DbDriverConnection& connection, const SqlFunctionWords& words) {
  const std::vector<DbParam> params = postgres_lookup_params(words);
  std::unique_ptr<DbRows> rows = connection.query_cached(postgres_lookup(words), params);
  return postgres_answer(*rows);
}

DbNamedFunctions read_mysql(DbDriverConnection& connection, const SqlFunctionWords& words) {
  std::string list;
  for (std::size_t i = 0; i < words.words.size(); ++i) list += (i ? "," : "") + words.words[i];
  DbNamedFunctions out;
  const auto any_row = [&](std::string_view sql, std::span<const DbParam> params) {
    std::unique_ptr<DbRows> rows = connection.query(sql, params);
    bool found = false;
    while (rows->next()) found = true;
    return found;
  };
  const DbParam both[] = {list, list};
  try {
    out.outside_built_ins = any_row(kMysqlNamedFunctions, both);
  } catch (const DbError& failure) {
    if (!failure.server) throw;
    const DbParam stored[] = {list};
    out.outside_built_ins = any_row(kMysqlStoredFunctions, stored);
  }
  return out;
}

}  // namespace

DbNamedFunctions read_named_functions(DbDriverConnection& connection, const SqlFunctionWords& words) {
  if (words.empty()) return {};
  switch (connection.engine()) {
    case DbEngine::Postgres: return read_postgres(connection, words);
    case DbEngine::Mysql: return read_mysql(connection, words);
    case DbEngine::Sqlite: return {};
  }
  return {};
}

// The name of the cursor a query runs through, and how its text begins.
constexpr std::string_view kReadCursorName = "qv_read";
constexpr std::string_view kReadCursor = "DECLARE qv_read NO SCROLL CURSOR FOR ";

namespace {

// Each run of operator characters of `operators` (parted by blanks, which
// no operator's name holds).
template <typename Each>
void for_each_operator_run(std::string_view operators, Each&& each) {
  for (std::size_t at = 0; at < operators.size();) {
    const std::size_t end = std::min(operators.find(' ', at), operators.size());
    if (end > at) each(operators.substr(at, end - at));
    at = end + 1;
  }
}

// Every word, name and operator run of a read is among those `checked`
// holds (the words as names compared as they are: a quoted word's text is
// compared without case, which the words held were not).
bool checked_before(const DbCheckedCatalog& checked, const SqlFunctionWords& words, const SqlObjectNames& names) {
  if (words.quoted) return false;
  const auto all_in = [](const std::unordered_set<std::string>& held, const std::vector<std::string>& items) {
    return std::all_of(items.begin(), items.end(), [&](const std::string& item) { return held.contains(item); });
  };
  if (!all_in(checked.words, words.words) || !all_in(checked.words, words.exact) ||
      !all_in(checked.names, names.names)) {
    return false;
  }
  bool all = true;
  for_each_operator_run(names.operators, [&](std::string_view run) {
    all = all && checked.operators.contains(std::string(run));
  });
  return all;
}

// The most words, names and runs a connection holds; past it, those of the
// reads to come.
constexpr std::size_t kCheckedCatalogItems = 4096;

// What a gate that let a read through found, in the state of the server's
// commits `state` (none: one that cannot be told, and nothing is held).
// A function that a word names when it is quoted is compared without case
// too, which also makes sure of the word compared as it is.
void note_checked(DbCheckedCatalog& checked, const std::optional<std::string>& state, bool volatile_closes,
                  bool types_of_own_input, const SqlFunctionWords& words, const SqlObjectNames& names) {
  if (!state || state->empty()) {
    checked = DbCheckedCatalog{};
    return;
  }
  if (checked.state == *state && checked.volatile_closes == volatile_closes) {
    checked.confirmed = true;
  } else {
    checked = DbCheckedCatalog{};
    checked.state = *state;
    checked.volatile_closes = volatile_closes;
    checked.types_of_own_input = types_of_own_input;
  }
  if (checked.words.size() + checked.names.size() + checked.operators.size() > kCheckedCatalogItems) {
    checked.words.clear();
    checked.names.clear();
    checked.operators.clear();
  }
  checked.words.insert(words.words.begin(), words.words.end());
  checked.words.insert(words.exact.begin(), words.exact.end());
  checked.names.insert(names.names.begin(), names.names.end());
  for_each_operator_run(names.operators, [&](std::string_view run) { checked.operators.emplace(run); });
}

bool failed_with(const std::optional<DbError>& failure, std::string_view mark) {
  return failure && failure->server && failure->server->message.find(mark) != std::string::npos;
}

}  // namespace

// The gate around the read, every run of it one kept statement (the gate,
// then the session taking in the catalog's latest changes), in this order
// and in one round trip:
//   BEGIN READ ONLY (read committed: each statement sees the catalog as it
//   stands when it starts);
//   the guard, where needed (see below): a statement of the session's own
//   PREPARE could stand under the gate's name (it is kept prepared) and
//   answer for it;
//   a look before the parsing, which runs the input function of each type
//   the read reads a constant into: where the database holds a type whose
//   input is not the server's own, at what the read's names and operators
//   reach (see QV_POSTGRES_REACHED), which fails where that is not all the
//   server's own; elsewhere it only makes sure there is none;
//   the read (for a query, as a cursor's), only parsed: PostgreSQL resolves
//   its names now, to the functions, types, casts and operators that bear
//   them now, and runs none of their functions but those inputs;
//   the parsed statement bound into a portal of its own: the server
//   resolves the names for the last time (again, where the catalog changed
//   since the parsing), and plans nothing yet (a DECLARE plans its query
//   when it runs, a SHOW or an EXPLAIN when it is fetched from);
//   the gate, which reads the catalog after that: the functions the words
//   name, and what the names and operators reach, again;
//   for a query, the bound DECLARE run: the cursor is planned (a function
//   of constants may run while it is) from the names as bound;
//   the rows fetched, from the cursor or the bound portal;
//   a ROLLBACK, where the transaction is to end here.
// A failure skips the rest. A function the binding found still bears its
// name when the gate reads the catalog, and one made after the binding is
// not in the plan: what the planning and the rows can reach is what the
// gate saw. A function dropped since is taken in by the gate's lock, and
// the planning then finds it no more; one renamed since, between the
// binding and the gate's catalog read, is not seen (the README says so).
// What the bound read reaches was there when it was bound, so the gate
// sees it too: a view's rule and a table's policies, which the run of the
// DECLARE reads, cannot change while the parsing's lock on the relation
// holds; a constraint added to a domain, or an index made on a table,
// between the gate's catalog read and the run is not seen (the README says
// so).
// Where every word, name and operator of the read is among those an
// earlier gate of the connection found leading to nothing but the server's
// own, in a state of the server's commits that a later gate found again
// (the server commits seldom), the look and the gate ask the server only
// whether its commits are still in that state, and fail on the server
// where they are not (the read then goes again with the catalog reads).
// That is as sure as the catalog reads:
// - what the connection keeps is, for one state S (see
//   QV_POSTGRES_COMMITS), words, names and operator runs each of which a
//   gate that passed found in S; a gate in another state starts it anew;
// - the gate's catalog reads see the catalog of their statement's snapshot,
//   and what they decide is a function of that catalog and of the read's
//   words, names and operator runs alone, and holds for a read whose items
//   all passed in reads of their own: a function's row is judged alone,
//   what the names and operators reach is the union of what each reaches,
//   and an operator's name, which holds no blank, lies within one run; no
//   setting of the session (search path, role, isolation) enters it, since
//   it reads every schema and the read's transaction sets its isolation;
// - the check that takes their place gives S only where the snapshot of
//   its statement, after the bind, counts the same transactions as ended
//   as S did: the catalog it sees is then the one the earlier gates read,
//   in which their reads of these items would find the same; what the
//   parsing and the bind found was committed before that snapshot, so in
//   S, and what is committed after it is what the catalog reads would not
//   see either (above);
// - the read's transaction is its own (the connection sends the round
//   trip only outside a transaction: in one begun before, the BEGIN would
//   begin nothing, a repeatable read's snapshot would stand still while the
//   catalog the parsing reads does not, and what it wrote would be in its
//   catalog but in no snapshot), and it writes nothing before the run.
// Where the connection cannot bind apart from the run (libpq over
// GSSAPI's encryption), the read asks.
DbGatedRead read_behind_function_gate(DbDriverConnection& connection, const SqlFunctionWords& words,
                                      const SqlObjectNames& names, bool volatile_closes, std::string_view read,
                                      bool query, bool end_transaction, bool reset_after) {
  DbGatedRead out;
  if (connection.engine() != DbEngine::Postgres || names.unreadable || !connection.binds_apart()) return out;
  const bool current_snapshots = connection.server_version() >= 130000;
  DbCheckedCatalog* const checked = connection.checked_catalog();
  const bool remembered = checked && checked->confirmed && checked->volatile_closes == volatile_closes &&
                          checked_before(*checked, words, names);
  const std::string_view unchanged = current_snapshots ? kPostgresCommitsUnchanged : kPostgres12CommitsUnchanged;
  const std::string_view gate = remembered ? unchanged
                                : words.quoted
                                    ? (current_snapshots ? kPostgresGatedFunctionsAnyCase
                                                         : kPostgres12GatedFunctionsAnyCase)
                                    : (current_snapshots ? kPostgresGatedFunctions : kPostgres12GatedFunctions);
  std::vector<DbParam> params;
  std::vector<DbParam> reached;
  if (remembered) {
    params.emplace_back(checked->state);
  } else {
    params = postgres_lookup_params(words, volatile_closes);
    // What the read reaches, asked about before it is parsed and in the gate.
    reached = {postgres_name_array(std::span<const std::string>(names.names)), names.operators};
    params.insert(params.end(), reached.begin(), reached.end());
  }
  const std::string fetch = "FETCH FORWARD " + std::to_string(kDbMaxResultRows + 1) + " FROM " +
                            std::string(query ? kReadCursorName : kDbBoundPortal);
  const std::string cursor = query ? std::string(kReadCursor) + std::string(read) : std::string(read);
  // With the session reset after every use (a read-only profile's), no
  // statement of PREPARE outlives the use that made it, and the guard is
  // left out; so it is where nothing went on the connection since the
  // guard last found none but these round trips: the gates, and reads whose
  // words call built-ins, none of which can PREPARE (a function of the
  // owner's that a view in the read runs could, but that function runs in
  // the read whatever the gate says). Whatever the user typed or approved
  // went on the connection as a statement of its own, after which the guard
  // runs again.
  const bool guard = !reset_after && !connection.holds_no_statement_prepared_by_sql();
  std::vector<DbPipelined> before;
  // The BEGIN goes as text: a statement of PREPARE put under a kept name
  // by a function an earlier read ran could stand in for it, and the read
  // would then run outside its read-only transaction. The FETCH and the
  // ROLLBACK are kept, which spares the server their parsing: one standing
  // in for them runs inside that transaction, and a transaction left open
  // is rolled back after the read.
  // Each statement of the read's transaction reads the catalog as it is
  // when that statement starts, whatever isolation the session was given:
  // the gate sees what the bind saw. The BEGIN comes first, before any
  // statement took a snapshot, so that its isolation can be set.
  before.push_back({"BEGIN ISOLATION LEVEL READ COMMITTED READ ONLY", {}});
  if (guard) before.push_back({kPostgresStatementsPreparedBySql, {}});
  // Every read looks before its parsing, which runs the input functions of
  // the types its constants are read into: where the database holds types
  // of an input function of the owner's (as the connection's last gate
  // found), at what the read reaches; elsewhere, whether it holds one now
  // (another session may have made one since that gate). Where the
  // connection's checks hold the read's names, the look asks whether the
  // server's commits are as they were: in that state the earlier gates found
  // either no such type or none the read's names reach.
  const bool own_input = connection.types_of_own_input();
  if (remembered) {
    before.push_back({unchanged, params, DbPipelinedStep::RunKept});
  } else if (own_input) {
    before.push_back({kPostgresReachedBeforeParsing, reached, DbPipelinedStep::RunKept});
  } else {
    before.push_back({kPostgresNoOwnInput, {}, DbPipelinedStep::RunKept});
  }
  before.push_back({cursor, {}, DbPipelinedStep::Parse});
  before.push_back({cursor, {}, DbPipelinedStep::BindParsed});
  std::vector<DbPipelined> then;
  if (query) then.push_back({cursor, {}, DbPipelinedStep::RunBound});
  // A FETCH makes all its rows on the server before the first is sent: it
  // asks for no more than a read ever keeps, and one more, which tells
  // that more exist.
  then.push_back({fetch, {}, DbPipelinedStep::RunKept});
  if (end_transaction) then.push_back({"ROLLBACK", {}, DbPipelinedStep::RunKept});
  out.pipeline = connection.query_pipeline_after(before, gate, params, then, reset_after);
  if (!out.pipeline) return out;
  out.sent = true;
  DbPipeline& pipeline = *out.pipeline;
  // Reads one statement's answer: true when it held (for a gate, every row
  // 0); `failure` gets the server's error.
  bool own_input_noted = false;
  std::optional<std::string> commits;
  const auto held = [&](std::optional<DbError>& failure) {
    bool all_zero = true;
    try {
      DbRows& rows = pipeline.next();
      while (rows.next()) {
        if (rows.columns().empty()) continue;
        const std::optional<std::int64_t> value = rows.get_i64(0);
        own_input_noted = own_input_noted || value == kPostgresOwnInputNoted;
        if (value == kPostgresCommitsNoted && rows.columns().size() > 1) commits = rows.get_text(1);
        all_zero = all_zero && (value == 0 || value == kPostgresOwnInputNoted || value == kPostgresCommitsNoted);
      }
    } catch (const DbError& error) {
      if (connection.is_broken()) throw;
      if (error.server) failure = error;
      return false;
    }
    // A gate's server-side check held; every row read here must say so
    // too. Were one not to, what followed ran: it is drained unread, and
    // the failure makes the caller ask.
    if (!all_zero) throw DbError(DbErrorCase::Other, "the catalog's gate let a named function through");
    return true;
  };
  // The read's own failure, its position in the text as written.
  const auto refused = [&](std::optional<DbError> failure) {
    if (failure && failure->server && failure->server->position && query) {
      const std::uint64_t prefix = kReadCursor.size();
      std::optional<std::uint64_t>& position = failure->server->position;
      position = *position > prefix ? std::optional(*position - prefix) : std::nullopt;
    }
    out.read_refused = std::move(failure);
  };
  // Nothing of the read ran: it goes again, with what the connection now
  // knows (none of it where the transaction cannot be ended).
  const auto again = [&] {
    out.pipeline.reset();
    try {
      if (connection.transaction_state() != DbTransactionState::Idle) connection.rollback();
    } catch (const DbError&) {
      if (connection.is_broken()) throw;
      return DbGatedRead{};
    }
    return read_behind_function_gate(connection, words, names, volatile_closes, read, query, end_transaction,
                                     reset_after);
  };
  std::optional<DbError> failure;
  if (!held(failure)) return out;
  if (guard && !held(failure)) {
    out.foreign_statement = failure.has_value();
    return out;
  }
  // All that went on the connection since the guard found none is this
  // round trip.
  if (!reset_after) connection.note_no_statement_prepared_by_sql();
  if (!held(failure)) {
    if (remembered) {
      // The server committed since: the read goes again, with the catalog
      // reads.
      if (!failed_with(failure, kPostgresCommitsChangedMark)) return out;
      *checked = DbCheckedCatalog{};
      return again();
    }
    // The database holds types of an input function of its own: the read
    // goes again, with the look at what it reaches before its parsing,
    // as every read on the connection does from now on.
    if (own_input || !failed_with(failure, kPostgresOwnInputMark)) return out;
    connection.note_types_of_own_input(true);
    return again();
  }
  if (!held(failure) || !held(failure)) {
    // The read does not parse, or names what is not there (or, when it is
    // bound, is there no more): nothing ran.
    // The gate, which came after, did not run: the look-up tells whether
    // it would have let the read through, to answer with that failure, or
    // closed, to ask, as where it runs first.
    out.pipeline.reset();
    if (!failure) return out;
    DbNamedFunctions named;
    try {
      if (connection.transaction_state() != DbTransactionState::Idle) connection.rollback();
      named = read_named_functions(connection, words);
    } catch (const DbError&) {
      if (connection.is_broken()) throw;
      return out;
    }
    if (named.outside_built_ins || (volatile_closes && named.volatile_denied)) return out;
    refused(std::move(failure));
    return out;
  }
  if (!held(failure)) {
    if (!remembered || !failed_with(failure, kPostgresCommitsChangedMark)) return out;
    *checked = DbCheckedCatalog{};
    return again();
  }
  // The gate said whether the database holds types of an input function of
  // the owner's (every statement sent since went in this round trip): the
  // gate of catalog reads in the state of the commits it gave, which the
  // connection keeps with what it found; the other, in the state the
  // connection kept.
  if (remembered) {
    connection.note_types_of_own_input(checked->types_of_own_input);
  } else {
    connection.note_types_of_own_input(own_input_noted);
    if (checked) note_checked(*checked, commits, volatile_closes, own_input_noted, words, names);
  }
  if (query && !held(failure)) {
    // The cursor's planning may fail for the read's own reasons (a
    // constant that is no value of its type): nothing of it ran.
    refused(std::move(failure));
    return out;
  }
  out.passed = true;
  return out;
}

}  // namespace qv
