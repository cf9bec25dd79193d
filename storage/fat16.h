// The FAT16 layers in one include.
#pragma once

#include "storage/fat16_dir.h"
#include "storage/fat16_entry.h"
#include "storage/fat16_file.h"
#include "storage/fat16_volume.h"
