// result<T, E> is header-only; this unit checks the header compiles alone.
#include "cvn/types/result.hpp"
