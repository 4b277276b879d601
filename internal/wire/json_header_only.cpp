// Boost.JSON's compiled part, for builds that have no Boost.JSON library to
// link (the Windows program is cross-built against the Boost headers alone).
// Exactly one unit of the program includes it.
#include <boost/json/src.hpp>
