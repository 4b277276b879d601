// Boost.JSON's compiled part, built into the program itself, so that it needs
// no Boost.JSON library when it runs. Exactly one unit of the program
// includes it.
#include <boost/json/src.hpp>
