"""A plain reference model of TKarbexFS, written step by step from the file format's
algorithms: every inner operation reads and writes the file directly (the bitmap read
afresh for each block, one bitmap byte per bit, one appended extent per growth), so its
bytes are the yardstick for the optimised C++ store.

Paths in messages are the names the caller gave; root is the folder they lie in.
"""
import os
import struct

DIR_OFFSET = 0x0000
BITMAP_OFFSET = 0xA000
BITMAP_SIZE = 0x2000
HEADER_OFFSET = 0xC000
BLOCK_SIZE = 4096
BLOCK_DATA = 4094
EXTENT_SIZE = 0x4000
MAX_EXTENTS = 16383
MAX_SLOT = 20478
MAGIC = b"KARBEX"


class KarbexError(Exception):
    pass


def block_ranges(blocks):
    # "5-9, 12"; past 32 ranges, a count of the rest.
    parts = []
    i = 0
    while i < len(blocks):
        j = i
        while j + 1 < len(blocks) and blocks[j + 1] == blocks[j] + 1:
            j += 1
        if len(parts) == 32:
            return ", ".join(parts) + ", and %d more" % (len(blocks) - i)
        parts.append(str(blocks[i]) if i == j else "%d-%d" % (blocks[i], blocks[j]))
        i = j + 1
    return ", ".join(parts)


class TKarbexFS:
    def __init__(self, root, file_name, base_number):
        self.root = root
        self.file_name = file_name
        path = self._path(file_name)
        if os.path.isfile(path):
            self.read_header()
        else:
            self.magic, self.base, self.extents = MAGIC, base_number & 0xFFFFFFFF, 1
            self.create_data_file()

    def _path(self, name):
        return os.path.join(self.root, name)

    def _open(self, name, mode):
        try:
            return open(self._path(name), mode)
        except OSError:
            raise KarbexError("Cannot open file " + name)

    def _header_bytes(self):
        return self.magic + struct.pack("<IH", self.base, self.extents)

    def read_header(self):
        with self._open(self.file_name, "rb") as f:
            f.seek(HEADER_OFFSET)
            raw = f.read(12)
        raw = raw + bytes(12 - len(raw))  # bytes not read stay zero
        self.magic = raw[:6]
        self.base, self.extents = struct.unpack("<IH", raw[6:])
        if self.magic != MAGIC:
            raise KarbexError("Invalid Karbex File Type !")

    def create_data_file(self):
        try:
            f = open(self._path(self.file_name), "w+b")
        except OSError:
            raise KarbexError("Cannot create file " + self.file_name)
        with f:
            f.write(bytes(40960))
            f.write(b"\x80" + bytes(8191))
            f.write(bytes(16384))
            f.seek(HEADER_OFFSET)
            f.write(self._header_bytes())

    def refuse_damaged(self, f):
        # What a writer checks before its first change: the header's count, the length
        # against it, block 0 in use, no bit past the block area. Messages as the tool's.
        problem = None
        size = f.seek(0, os.SEEK_END)
        want = HEADER_OFFSET + EXTENT_SIZE * self.extents
        f.seek(BITMAP_OFFSET)
        bitmap = f.read(BITMAP_SIZE)
        limit = min(self.extents * 4, 65536)
        past = [b for b in range(limit, 65536) if bitmap[b // 8] & (0x80 >> (b % 8))]
        if self.extents == 0:
            problem = "header: ExtentCount is 0; a data file has at least one extent"
        elif self.extents > MAX_EXTENTS:
            problem = "header: ExtentCount %d is more than %d" % (self.extents, MAX_EXTENTS)
        elif size < want:
            problem = "length: the file is %d bytes; %d extents make %d" % (size, self.extents, want)
        elif not bitmap[0] & 0x80:
            problem = "bitmap: block 0 (the header's) is marked free"
        elif past:
            problem = "bitmap: blocks past the block area marked in use: " + block_ranges(past)
        if problem:
            raise KarbexError("Damaged data file %s (%s): nothing was written to it; `karbex repair %s` shows how "
                              "to mend it" % (self.file_name, problem, self.file_name))

    def slot(self, doc):
        return (doc - self.base) & 0xFFFFFFFF

    def add_extent(self, f):
        if self.extents >= MAX_EXTENTS:
            raise KarbexError("Cann't Get More Extent !")
        f.seek(0, os.SEEK_END)
        f.write(bytes(EXTENT_SIZE))
        self.extents += 1
        f.seek(HEADER_OFFSET)
        f.write(self._header_bytes())

    def find_free_block(self, f):
        f.seek(BITMAP_OFFSET)
        bitmap = f.read(BITMAP_SIZE)
        bitmap = bitmap + bytes(BITMAP_SIZE - len(bitmap))
        for i, byte in enumerate(bitmap):
            if byte == 0xFF:
                continue
            for p in range(8):
                if byte & (0x80 >> p) == 0:
                    return i * 8 + p
        return 0

    def _mark(self, f, block, used):
        f.seek(BITMAP_OFFSET + block // 8)
        byte = (f.read(1) or b"\0")[0]
        mask = 0x80 >> (block % 8)
        byte = byte | mask if used else byte & ~mask & 0xFF
        f.seek(BITMAP_OFFSET + block // 8)
        f.write(bytes([byte]))

    def mark_block_used(self, f, block):
        self._mark(f, block, True)

    def mark_block_free(self, f, block):
        self._mark(f, block, False)

    def write_dir_entry(self, f, doc, block):
        f.seek(DIR_OFFSET + 2 * self.slot(doc))
        f.write(struct.pack("<H", block))

    def clear_dir_entry(self, f, doc):
        self.write_dir_entry(f, doc, 0)

    def store_file(self, doc, source_name):
        if self.slot(doc) > MAX_SLOT:
            raise KarbexError("Range Overflow !")
        # The source is opened before the stored copy is touched: a source that cannot be
        # opened leaves the data file as it was.
        with self._open(source_name, "rb") as source:
            with self._open(self.file_name, "rb") as f:
                self.refuse_damaged(f)
            with self._open(self.file_name, "r+b") as f:
                # Copy-on-write: the new chain takes blocks free now while the old copy
                # keeps its own; the entry is switched, and only then are they freed.
                old = self.chain_of(f, doc)
                size = source.seek(0, os.SEEK_END)
                n = size // BLOCK_DATA + 1
                taken = []
                try:
                    for _ in range(n):
                        b = self.find_free_block(f)
                        if b == 0:
                            raise KarbexError("Karbex Data File is Full !")
                        if b // 4 > self.extents - 1:
                            self.add_extent(f)
                        self.mark_block_used(f, b)
                        taken.append(b)
                    chain = taken + [0]
                    source.seek(0)
                    for k in range(n):
                        data = source.read(BLOCK_DATA)
                        block = data + bytes(BLOCK_DATA - len(data)) + struct.pack("<H", chain[k + 1])
                        f.seek(HEADER_OFFSET + chain[k] * BLOCK_SIZE)
                        f.write(block)
                    self.write_dir_entry(f, doc, chain[0])
                except KarbexError:
                    # The slot keeps the copy it had.
                    for b in taken:
                        self.mark_block_free(f, b)
                    raise
                for b in old:
                    self.mark_block_free(f, b)

    def chain_of(self, f, doc):
        f.seek(DIR_OFFSET + 2 * self.slot(doc))
        block = struct.unpack("<H", f.read(2))[0]
        chain = []
        while block != 0:
            chain.append(block)
            f.seek(HEADER_OFFSET + block * BLOCK_SIZE + BLOCK_DATA)
            block = struct.unpack("<H", f.read(2))[0]
        return chain

    def remove_file(self, doc):
        with self._open(self.file_name, "r+b") as f:
            self.refuse_damaged(f)
            if self.slot(doc) > MAX_SLOT:
                raise KarbexError("File Not Found in this Karbex Data File !")
            f.seek(DIR_OFFSET + 2 * self.slot(doc))
            first = struct.unpack("<H", f.read(2))[0]
            if first == 0:
                return
            chain = [first]
            while True:
                f.seek(HEADER_OFFSET + chain[-1] * BLOCK_SIZE + BLOCK_DATA)
                nxt = struct.unpack("<H", f.read(2))[0]
                if nxt == 0:
                    break
                chain.append(nxt)
            for b in chain:
                self.mark_block_free(f, b)
            self.clear_dir_entry(f, doc)


# The karbex tool's two changing commands on top of the model.
def tool_store(root, data_name, doc, source_name, base):
    TKarbexFS(root, data_name, base).store_file(doc, source_name)


def tool_rm(root, data_name, doc):
    # Removing never creates a data file.
    if not os.path.isfile(os.path.join(root, data_name)):
        raise KarbexError("Cannot open file " + data_name)
    TKarbexFS(root, data_name, 0).remove_file(doc)
