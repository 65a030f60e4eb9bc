#include "buildinfo/buildinfo.h"

#include <curl/curl.h>
#include <librdkafka/rdkafka.h>
#include <openssl/crypto.h>
#include <sql.h>
#include <sqlext.h>
#include <zlib.h>
#include <zookeeper_version.h>

#include <boost/version.hpp>

namespace buildinfo {

namespace {

// What the ODBC driver manager says of itself ("03.52.0002.0003"); empty when it cannot be asked.
std::string DriverManagerVersion() {
    SQLHENV env = SQL_NULL_HENV;
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env))) return "";
    std::string version;
    SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    SQLHDBC dbc = SQL_NULL_HDBC;
    if (SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc))) {
        SQLCHAR buf[64] = {};
        SQLSMALLINT len = 0;
        if (SQL_SUCCEEDED(SQLGetInfo(dbc, SQL_DM_VER, buf, sizeof(buf), &len))) {
            version = reinterpret_cast<const char*>(buf);
        }
        SQLFreeHandle(SQL_HANDLE_DBC, dbc);
    }
    SQLFreeHandle(SQL_HANDLE_ENV, env);
    return version;
}

}  // namespace

std::vector<Library> Libraries() {
    std::string odbc = COLLECTOR_ODBC_VERSION;
    if (const std::string dm = DriverManagerVersion(); !dm.empty()) odbc += " (driver manager " + dm + ")";
    const curl_version_info_data* curl = curl_version_info(CURLVERSION_NOW);
    return {
        {"librdkafka", rd_kafka_version_str()},
        // Linked statically, so the release compiled in is the one that runs.
        {"ZooKeeper C client", ZOO_VERSION},
        {"OpenSSL", OpenSSL_version(OPENSSL_VERSION_STRING)},
        {"libcurl", curl != nullptr && curl->version != nullptr ? curl->version : LIBCURL_VERSION},
        {"unixODBC", odbc},
        // Header-only as used here: the release compiled in.
        {"Boost", std::to_string(BOOST_VERSION / 100000) + "." + std::to_string(BOOST_VERSION / 100 % 1000) +
                      "." + std::to_string(BOOST_VERSION % 100)},
        {"zlib", zlibVersion()},
    };
}

}  // namespace buildinfo
