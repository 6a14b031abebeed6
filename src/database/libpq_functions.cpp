// The libpq functions this program calls, forwarded to the library opened on
// first use.
#include <libpq-fe.h>

#include "database/client_libraries.h"
#include "platform/lazy_library.h"

#define QV_LIBPQ_FUNCTIONS(X)                                                                              \
  X(int, PQcancel, (PGcancel * cancel, char* errbuf, int errbufsize), (cancel, errbuf, errbufsize))       \
  X(void, PQclear, (PGresult * res), (res))                                                                \
  X(char*, PQcmdTuples, (PGresult * res), (res))                                                           \
  X(PostgresPollingStatusType, PQconnectPoll, (PGconn * conn), (conn))                                     \
  X(PGconn*, PQconnectStart, (const char* conninfo), (conninfo))                                           \
  X(int, PQconsumeInput, (PGconn * conn), (conn))                                                          \
  X(char*, PQerrorMessage, (const PGconn* conn), (conn))                                                   \
  X(void, PQfinish, (PGconn * conn), (conn))                                                               \
  X(int, PQfmod, (const PGresult* res, int field_num), (res, field_num))                                   \
  X(char*, PQfname, (const PGresult* res, int field_num), (res, field_num))                                \
  X(void, PQfreeCancel, (PGcancel * cancel), (cancel))                                                     \
  X(void, PQfreemem, (void* ptr), (ptr))                                                                   \
  X(Oid, PQftype, (const PGresult* res, int field_num), (res, field_num))                                  \
  X(PGcancel*, PQgetCancel, (PGconn * conn), (conn))                                                       \
  X(int, PQenterPipelineMode, (PGconn * conn), (conn))                                                     \
  X(int, PQexitPipelineMode, (PGconn * conn), (conn))                                                      \
  X(PGresult*, PQgetResult, (PGconn * conn), (conn))                                                       \
  X(int, PQgetisnull, (const PGresult* res, int tup_num, int field_num), (res, tup_num, field_num))        \
  X(int, PQgetlength, (const PGresult* res, int tup_num, int field_num), (res, tup_num, field_num))        \
  X(char*, PQgetvalue, (const PGresult* res, int tup_num, int field_num), (res, tup_num, field_num))       \
  X(int, PQisBusy, (PGconn * conn), (conn))                                                                \
  X(int, PQflush, (PGconn * conn), (conn))                                                                \
  X(int, PQsetnonblocking, (PGconn * conn, int arg), (conn, arg))                                          \
  X(int, PQnfields, (const PGresult* res), (res))                                                          \
  X(int, PQntuples, (const PGresult* res), (res))                                                          \
  X(const char*, PQparameterStatus, (const PGconn* conn, const char* paramName), (conn, paramName))        \
  X(int, PQserverVersion, (const PGconn* conn), (conn))                                                    \
  X(int, PQpipelineSync, (PGconn * conn), (conn))                                                          \
  X(PGpipelineStatus, PQpipelineStatus, (const PGconn* conn), (conn))                                      \
  X(char*, PQresultErrorField, (const PGresult* res, int fieldcode), (res, fieldcode))                     \
  X(char*, PQresultErrorMessage, (const PGresult* res), (res))                                             \
  X(ExecStatusType, PQresultStatus, (const PGresult* res), (res))                                          \
  X(int, PQsendPrepare,                                                                                    \
    (PGconn * conn, const char* stmtName, const char* query, int nParams, const Oid* paramTypes),          \
    (conn, stmtName, query, nParams, paramTypes))                                                          \
  X(int, PQsendQueryPrepared,                                                                              \
    (PGconn * conn, const char* stmtName, int nParams, const char* const* paramValues,                     \
     const int* paramLengths, const int* paramFormats, int resultFormat),                                  \
    (conn, stmtName, nParams, paramValues, paramLengths, paramFormats, resultFormat))                      \
  X(int, PQsendQuery, (PGconn * conn, const char* query), (conn, query))                                   \
  X(int, PQsendQueryParams,                                                                                \
    (PGconn * conn, const char* command, int nParams, const Oid* paramTypes, const char* const* paramValues, \
     const int* paramLengths, const int* paramFormats, int resultFormat),                                  \
    (conn, command, nParams, paramTypes, paramValues, paramLengths, paramFormats, resultFormat))           \
  X(PGVerbosity, PQsetErrorVerbosity, (PGconn * conn, PGVerbosity verbosity), (conn, verbosity))           \
  X(PQnoticeProcessor, PQsetNoticeProcessor, (PGconn * conn, PQnoticeProcessor proc, void* arg),           \
    (conn, proc, arg))                                                                                     \
  X(int, PQsetSingleRowMode, (PGconn * conn), (conn))                                                      \
  X(int, PQsocket, (const PGconn* conn), (conn))                                                           \
  X(int, PQsslInUse, (PGconn * conn), (conn))                                                              \
  X(void*, PQsslStruct, (PGconn * conn, const char* struct_name), (conn, struct_name))                     \
  X(int, PQgssEncInUse, (PGconn * conn), (conn))                                                           \
  X(ConnStatusType, PQstatus, (const PGconn* conn), (conn))                                                \
  X(PGTransactionStatusType, PQtransactionStatus, (const PGconn* conn), (conn))                            \
  X(unsigned char*, PQunescapeBytea, (const unsigned char* strtext, size_t* retbuflen), (strtext, retbuflen))

QV_LAZY_LIBRARY(libpq, "libpq.so.5", QV_LIBPQ_FUNCTIONS)

extern "C" {
#define QV_LIBPQ_FORWARD(...) QV_LAZY_FORWARD(libpq, __VA_ARGS__)
QV_LIBPQ_FUNCTIONS(QV_LIBPQ_FORWARD)
}

namespace qv {

void load_postgres_client_library() { load_engine_library(libpq); }

}  // namespace qv
