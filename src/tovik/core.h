#pragma once
// The most used core names in one include.

#include "tovik/core/models.h"
#include "tovik/core/protocols.h"
