// English: the reference text of every message; the other languages
// follow it message by message with the same placeholders.
#include "app/core/l10n/catalogue.hpp"

namespace ombix::app::l10n {

// Defines the English texts that fix what each position from 0 to 216 means, for kDanish, kGerman
// and kSpanish as well. A text is picked by position, its names in braces are replaced by values,
// and the result is shown; only the first ingredient, the wording, lives here. Changing the sense
// of an entry or the names in its braces therefore means changing the same entry in the other
// three tables, while a mere change of style can stay local. The table is const, so a different
// language means reading a different table, not rewriting this one.
extern const Messages kEnglish = {{
    "About Ombix",  // 0
    "Settings…",  // 1
    "Services",  // 2
    "Hide Ombix",  // 3
    "Hide Others",  // 4
    "Show All",  // 5
    "Quit Ombix",  // 6
    "File",  // 7
    "Open…",  // 8
    "Close",  // 9
    "Extract…",  // 10
    "Extract Here",  // 11
    "New Archive…",  // 12
    "Test",  // 13
    "Info",  // 14
    "Edit",  // 15
    "Undo",  // 16
    "Redo",  // 17
    "Cut",  // 18
    "Copy",  // 19
    "Paste",  // 20
    "Select All",  // 21
    "View",  // 22
    "Show Toolbar",  // 23
    "Customize Toolbar…",  // 24
    "Enter Full Screen",  // 25
    "Window",  // 26
    "Minimize",  // 27
    "Zoom",  // 28
    "Bring All to Front",  // 29
    "Help",  // 30
    "Drop an archive here",  // 31
    "Open…",  // 32
    "Choose an archive to open",  // 33
    "Ombix",  // 34
    "Open",  // 35
    "Extract",  // 36
    "New Archive",  // 37
    "Name",  // 38
    "Size",  // 39
    "Packed",  // 40
    "Kind",  // 41
    "Modified",  // 42
    "Search in archive",  // 43
    "Ombix cannot open this file.",  // 44
    "Wrong password. Try again.",  // 45
    "This archive is protected with a password.",  // 46
    "Enter the password to see its contents.",  // 47
    "OK",  // 48
    "Cancel",  // 49
    "Search results",  // 50
    "items",  // 51
    "selected",  // 52
    "entries read",  // 53
    "Document",  // 54
    "Enclosing Folder",  // 55
    "Back",  // 56
    "Forward",  // 57
    "Open",  // 58
    "Quick Look",  // 59
    "Testing",  // 60
    "No errors found: {n} items tested in {secs}.",  // 61
    "The archive is damaged.",  // 62
    "Info",  // 63
    "File",  // 64
    "Where",  // 65
    "Format",  // 66
    "Files",  // 67
    "Folders",  // 68
    "Size",  // 69
    "Packed",  // 70
    "Ratio",  // 71
    "Encrypted",  // 72
    "Archive file",  // 73
    "Archive files",  // 74
    "{size} in {n} pieces",  // 75
    "Modified",  // 76
    "Selection",  // 77
    "Yes",  // 78
    "No",  // 79
    "Fast",  // 80
    "Normal",  // 81
    "Best",  // 82
    "Choose",  // 83
    "Change…",  // 84
    "Leave out Finder files (.DS_Store)",  // 85
    "Counting files…",  // 86
    "{n} files, {size}",  // 87
    "Name:",  // 88
    "Where:",  // 89
    "Format:",  // 90
    "Compression:",  // 91
    "Password:",  // 92
    "Repeat:",  // 93
    "New Archive",  // 94
    "Create",  // 95
    "The passwords are not the same.",  // 96
    "A password needs the ZIP format.",  // 97
    "Enter a name without “/”.",  // 98
    "Split:",  // 99
    "Don’t split",  // 100
    "700 MB (CD)",  // 101
    "4.7 GB (DVD)",  // 102
    "4 GB − 1 byte (FAT32)",  // 103
    "Other size…",  // 104
    "e.g. 250 MB",  // 105
    "Enter a volume size such as 250 MB or 1.5 GB.",  // 106
    "Split into {n} volumes.",  // 107
    "Creating {name}",  // 108
    "Done: {in} → {out} ({ratio} %) in {secs}.",  // 109
    "Some files could not be read and were left out:",  // 110
    "Cancelled. Nothing was written.",  // 111
    "Could not create the archive",  // 112
    "Extract {n} Items…",  // 113
    "Extracting",  // 114
    "of",  // 115
    "Cancel",  // 116
    "Extract",  // 117
    "Into a folder named after the archive",  // 118
    "Replace",  // 119
    "Skip",  // 120
    "Keep Both",  // 121
    "Apply to all",  // 122
    "“{name}” already exists.",  // 123
    "Replace it, skip it, or keep both?",  // 124
    "Extracted {n} items ({size}) in {secs}.",  // 125
    "Some items were not extracted:",  // 126
    "Extraction failed.",  // 127
    "Extraction cancelled.",  // 128
    "Extracting {name}",  // 129
    "Changelog…",  // 130
    "Changelog",  // 131
    "Copyright © 2026 the Ombix developers.",  // 132
    "{name} is missing from this copy of Ombix.",  // 133
    "About Ombix",  // 134
    "Support Ombix with a donation…",  // 135
    "Version {v} (build {b})",  // 136
    "A fast, lightweight archive manager for Linux.",  // 137
    "RAR archives are read with Ombix’s own decoders.",  // 138
    "Third-Party Licences…",  // 139
    "Third-Party Licences",  // 140
    "A password is required.",  // 141
    "The password is wrong.",  // 142
    "Ombix cannot read this file or the method it was compressed with.",  // 143
    "The archive is damaged or incomplete.",  // 144
    "Cancelled.",  // 145
    "A part of the archive is missing: {name}",  // 146
    "An item would have been written outside the destination folder, so it was stopped: {name}",  // 147
    "The file could not be found.",  // 148
    "Ombix does not have permission to use this file.",  // 149
    "The disk is full.",  // 150
    "The file could not be read or written.",  // 151
    "Filter",  // 152
    "Settings",  // 153
    "Extract Here:",  // 154
    "New folder for several items",  // 155
    "Always into a new folder",  // 156
    "Never into a new folder",  // 157
    "Extract… starts in:",  // 158
    "The last folder used",  // 159
    "The archive’s folder",  // 160
    "A fixed folder…",  // 161
    "Choose",  // 162
    "After extracting:",  // 163
    "Show in File Manager",  // 164
    "Close the archive window",  // 165
    "After creating:",  // 166
    "New archives:",  // 167
    "Old ZIP file names:",  // 168
    "Automatic",  // 169
    "CP437 (DOS, US)",  // 170
    "CP850 (DOS, Western Europe)",  // 171
    "CP865 (DOS, Nordic)",  // 172
    "File list:",  // 173
    "Show hidden files and __MACOSX",  // 174
    "Restore Mac file attributes from __MACOSX and ._ files",  // 175
    "Add Files…",  // 176
    "Rename…",  // 177
    "Delete",  // 178
    "Add",  // 179
    "Add",  // 180
    "“{name}” is already in this folder of the archive. Replace it?",  // 181
    "{n} items are already in this folder of the archive. Replace them?",  // 182
    "Files with the same name are replaced. Folders are merged with the ones already there.",  // 183
    "Delete “{name}” from the archive?",  // 184
    "Delete {n} items from the archive?",  // 185
    "This cannot be undone.",  // 186
    "Rename “{name}”",  // 187
    "Rename",  // 188
    "“{name}” is already in this folder.",  // 189
    "Adding to the archive",  // 190
    "Deleting from the archive",  // 191
    "Renaming",  // 192
    "The archive could not be changed.",  // 193
    "Cancelled. The archive is unchanged.",  // 194
    "Extract Archives…",  // 195
    "Choose the archives to extract. Each one is extracted next to itself.",  // 196
    "Extracting {n} archives",  // 197
    "Archive {i} of {n}: {name}",  // 198
    "Extracted {n} archives ({size}) in {secs}.",  // 199
    "{ok} of {n} archives were extracted.",  // 200
    "Extraction cancelled. {ok} of {n} archives were extracted.",  // 201
    "Extracted:",  // 202
    "Not extracted:",  // 203
    "{n} items left out",  // 204
    "No password given.",  // 205
    "Not started.",  // 206
    "“{name}” is protected with a password.",  // 207
    "Wrong password for “{name}”. Try again.",  // 208
    "Enter its password, or skip this archive. The other archives are extracted either way.",  // 209
    "Language:",  // 210
    "Same as System",  // 211
    "Ombix shows the new language after a restart.",  // 212
    "Open archive windows close when Ombix restarts.",  // 213
    "Restart Now",  // 214
    "Later",  // 215
    "Test cancelled.",  // 216
}};

}  // namespace ombix::app::l10n
