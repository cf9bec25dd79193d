// The fixed FAT16 layout of a 490 MiB card, written through the card driver:
// a test tool (the logger never formats a card). One partition of type 6
// from sector 1024, a FAT16 volume with 8 KiB clusters and 512 root entries;
// the root directory and the first data sectors are cleared, the FATs keep
// what they held.
#pragma once

// The one byte format_card must be given before it touches the card.
constexpr char format_card_confirmation = 'F';
// format_card's result when it has written the layout.
constexpr char format_card_done = 0x55;

// format_card_done when the fixed FAT16 layout was written; 0 when make_sure
// is not the confirmation (nothing is touched then).
char format_card(char make_sure);
