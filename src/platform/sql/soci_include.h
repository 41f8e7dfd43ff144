// SOCI with its two backends, for this library's own sources only.
//
// Debian's soci-config.h announces Boost support, but the Boost integration
// is header-only templates we never use, and Boost is not installed: turn it
// off before the rest of SOCI is read.
#pragma once

#include <soci/soci-config.h>
#undef SOCI_HAVE_BOOST
#undef SOCI_HAVE_BOOST_DATE_TIME

#include <soci/mysql/soci-mysql.h>
#include <soci/postgresql/soci-postgresql.h>
#include <soci/soci.h>
