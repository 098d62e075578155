#include "btrace.h"

#include <elf.h>
#include <fcntl.h>
#include <limits.h>
#include <link.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "gw_paths.h"

btrace_entry *btrace_st = nullptr;

namespace {

// The program's own ELF class: a 64-bit build reads 64-bit files.
#if UINTPTR_MAX > 0xffffffffu
typedef Elf64_Ehdr Ehdr;
typedef Elf64_Shdr Shdr;
typedef Elf64_Sym Sym;
const unsigned char kClass = ELFCLASS64;
#define SYM_TYPE ELF64_ST_TYPE
#else
typedef Elf32_Ehdr Ehdr;
typedef Elf32_Shdr Shdr;
typedef Elf32_Sym Sym;
const unsigned char kClass = ELFCLASS32;
#define SYM_TYPE ELF32_ST_TYPE
#endif

const uintptr_t kMaxFrameGap = 1048576;

// The malloc'd path of the running program, or null.
char *btrace_exe_path()
{
    char link[PATH_MAX];
    if (gw_pathf(link, sizeof link, GW_PATH_PROC "/%u/exe", (unsigned)getpid()) != 0)
        return nullptr;
    char *path = static_cast<char *>(malloc(PATH_MAX));
    if (!path)
        return nullptr;
    // readlink writes no terminator, so one byte of the buffer is kept back for it.
    ssize_t n = readlink(link, path, PATH_MAX - 1);
    if (n < 0) {
        perror("readlink");
        free(path);
        return nullptr;
    }
    path[n] = '\0';
    return path;
}

// Subtracts instead of adding, so a huge offset or length cannot wrap around. With size 100,
// offset 90 and length 20, the test 20 <= 10 fails; offset 100 with length 0 passes.
bool in_file(size_t size, uint64_t offset, uint64_t length) { return offset <= size && length <= size - offset; }

// The size test comes first, so the later ones never read past a file shorter than the header. The
// section table must lie wholly inside the file, because btrace_load_symbols indexes it directly.
int elf_check_header(const unsigned char *map, size_t size)
{
    const char *why = nullptr;
    const Ehdr *eh = reinterpret_cast<const Ehdr *>(map);
    if (size < sizeof(Ehdr) || memcmp(map, ELFMAG, SELFMAG) != 0)
        why = "not a valid ELF file\n";
    else if (eh->e_ident[EI_CLASS] != kClass)
        why = "file class not supported\n";
    else if (eh->e_ident[EI_DATA] == ELFDATANONE)
        why = "invalid data encoding\n";
    else if (eh->e_ident[EI_VERSION] == EV_NONE)
        why = "invalid ELF file version\n";
    // Position-independent programs are shared objects by type.
    else if (eh->e_type != ET_EXEC && eh->e_type != ET_DYN)
        why = "not an executable ELF file\n";
    else if (eh->e_version == EV_NONE)
        why = "wrong version number in ELF file\n";
    else if (eh->e_phoff == 0 || eh->e_phnum == 0)
        why = "program header not found\n";
    else if (eh->e_shoff == 0 || eh->e_shnum == 0 || eh->e_shentsize != sizeof(Shdr) ||
             !in_file(size, eh->e_shoff, (uint64_t)eh->e_shnum * sizeof(Shdr)))
        why = "section header not found\n";
    if (why) {
        fputs(why, stderr);
        return -1;
    }
    return 0;
}

// Wants the full symbol table; a stripped program has at most its dynamic one and gives null here.
const Shdr *btrace_find_symtab(const Shdr *sections, unsigned count)
{
    for (unsigned i = 0; i < count; i++)
        if (sections[i].sh_type == SHT_SYMTAB)
            return &sections[i];
    return nullptr;
}

int first_object_bias(struct dl_phdr_info *info, size_t, void *data)
{
    *static_cast<uintptr_t *>(data) = (uintptr_t)info->dlpi_addr;
    return 1; // the first object is the program itself
}

// Where the program's symbol values are at run time.
uintptr_t load_bias(const Ehdr *eh)
{
    // An ET_EXEC program has fixed addresses in its symbols, so nothing is added; an ET_DYN one
    // needs the loader's base.
    if (eh->e_type != ET_DYN)
        return 0;
    uintptr_t bias = 0;
    dl_iterate_phdr(first_object_bias, &bias);
    return bias;
}

void free_table(btrace_entry *table)
{
    if (!table)
        return;
    for (btrace_entry *e = table; e->name; e++)
        free(e->name);
    free(table);
}

// Two passes: the first counts function symbols to size the table, the second fills it. Undefined
// symbols and bad names are dropped only in the second, so the zeroed entries left over close the
// table early. Running out of memory ends the process.
btrace_entry *btrace_fill_table(const Sym *syms, size_t count, const char *strtab, size_t strtab_size, uintptr_t bias)
{
    size_t functions = 0;
    // Entry 0 of an ELF symbol table is reserved and names nothing.
    for (size_t i = 1; i < count; i++)
        if (SYM_TYPE(syms[i].st_info) == STT_FUNC)
            functions++;
    btrace_entry *table = static_cast<btrace_entry *>(calloc(functions + 1, sizeof *table));
    if (!table) {
        perror("calloc");
        abort();
    }
    size_t n = 0;
    for (size_t i = 1; i < count && n < functions; i++) {
        const Sym &s = syms[i];
        if (SYM_TYPE(s.st_info) != STT_FUNC || s.st_shndx == SHN_UNDEF)
            continue;
        // A name must start and end inside the string table.
        if (s.st_name >= strtab_size || !memchr(strtab + s.st_name, '\0', strtab_size - s.st_name))
            continue;
        char *name = strdup(strtab + s.st_name);
        if (!name) {
            perror("strdup");
            abort();
        }
        table[n].name = name;
        // With a bias of 0x5000, a value of 0x120 and a size of 0x30, the range runs from 0x5120
        // up to, but not including, 0x5150. A symbol of size 0 gets an empty range and never
        // matches.
        table[n].start = bias + (uintptr_t)s.st_value;
        table[n].end = table[n].start + (uintptr_t)s.st_size;
        n++;
    }
    return table;
}

int btrace_load_symbols(int fd)
{
    struct stat st;
    if (fstat(fd, &st) != 0) {
        perror("fstat");
        return -1;
    }
    size_t size = (size_t)st.st_size;
    if (size == 0) {
        fputs("not a valid ELF file\n", stderr);
        return -1;
    }
    void *m = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (m == MAP_FAILED) {
        perror("mmap");
        return -1;
    }
    const unsigned char *map = static_cast<const unsigned char *>(m);
    int result = -1;
    btrace_entry *table = nullptr;
    do {
        if (elf_check_header(map, size) != 0)
            break;
        const Ehdr *eh = reinterpret_cast<const Ehdr *>(map);
        const Shdr *sections = reinterpret_cast<const Shdr *>(map + eh->e_shoff);
        const Shdr *symtab = btrace_find_symtab(sections, eh->e_shnum);
        if (!symtab) {
            fputs("no symbols were associated to this file\n", stderr);
            break;
        }
        // Section 0 is the reserved null section, so a usable link lies between 1 and e_shnum - 1.
        if (symtab->sh_link == 0 || symtab->sh_link >= eh->e_shnum) {
            fputs("the symbol table has no associated string table!\n", stderr);
            break;
        }
        const Shdr *strsec = &sections[symtab->sh_link];
        if (strsec->sh_type != SHT_STRTAB) {
            fputs("the associated string table for the symbol table is not valid!\n", stderr);
            break;
        }
        if (!in_file(size, strsec->sh_offset, strsec->sh_size) || !in_file(size, symtab->sh_offset, symtab->sh_size)) {
            fputs("the symbol table lies outside the file!\n", stderr);
            break;
        }
        // An entry size below sizeof(Sym), 0 included, yields a count of 0 rather than a division
        // by zero. A larger one fails the next test, since the table is read as an array of Sym.
        size_t count = symtab->sh_entsize >= sizeof(Sym) ? symtab->sh_size / symtab->sh_entsize : 0;
        if (count == 0 || symtab->sh_entsize != sizeof(Sym)) {
            fputs("there were no symbols in the symbol table!\n", stderr);
            break;
        }
        table =
            btrace_fill_table(reinterpret_cast<const Sym *>(map + symtab->sh_offset), count,
                              reinterpret_cast<const char *>(map + strsec->sh_offset), strsec->sh_size, load_bias(eh));
        result = 0;
    } while (false);
    if (munmap(m, size) != 0) {
        perror("munmap");
        free_table(table);
        return -1;
    }
    // The old table goes only once the new one is complete. Names handed out by addr_to_name point
    // into it, so a reload must not happen while they are in use.
    if (result == 0) {
        free_table(btrace_st);
        btrace_st = table;
    }
    return result;
}

// The top of the current thread's stack, or 0 when it cannot be known.
uintptr_t stack_top()
{
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0)
        return 0;
    void *base = nullptr;
    size_t size = 0;
    uintptr_t top = 0;
    if (pthread_attr_getstack(&attr, &base, &size) == 0)
        top = (uintptr_t)base + size;
    pthread_attr_destroy(&attr);
    return top;
}

} // namespace

extern "C" int btrace_init(void)
{
    char *path = btrace_exe_path();
    if (!path)
        return -1;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        fprintf(stderr, " couldn't open \"%s\"\n", path);
        free(path);
        return -1;
    }
    int r = btrace_load_symbols(fd);
    free(path);
    close(fd);
    return r;
}

extern "C" const char *addr_to_name(uintptr_t address)
{
    if (!btrace_st)
        return nullptr;
    // Scans in symbol order, so where two symbols cover the same code the earlier one wins.
    for (const btrace_entry *e = btrace_st; e->name; e++)
        if (e->start <= address && address < e->end)
            return e->name;
    return nullptr;
}

// The sanitizer is off because the walk reads raw stack words of other functions' frames. A count
// reached, a record out of bounds or a bad link ends it, and what was stored so far still counts.
extern "C" __attribute__((no_sanitize_address)) int __btrace_from(void **frame, void *limit, void **buffer, int count)
{
    if (!buffer || count <= 0 || !frame)
        return 0;
    // Records beyond the stack's end are never read.
    uintptr_t top = stack_top();
    int n = 0;
    void **record = frame;
    for (;;) {
        uintptr_t here = (uintptr_t)record;
        // Both words of a record must fit below the top: on a 64-bit build with top 0x8000, the
        // last readable record starts at 0x7ff0. A top of 0 means unknown and drops this upper
        // test.
        if (here < (uintptr_t)limit || (top && here + 2 * sizeof(void *) > top))
            break;
        buffer[n++] = record[1];
        if (n >= count)
            break;
        void **prev = static_cast<void **>(record[0]);
        uintptr_t p = (uintptr_t)prev;
        // Older frames lie at higher addresses, so a link that is null, points down or jumps more
        // than 1 MiB is taken as the end of the chain.
        if (!prev || p < here || p - here > kMaxFrameGap)
            break;
        record = prev;
    }
    return n;
}

// Needs a frame record of its own, hence no inlining and a kept frame pointer. Its first word
// leads to the caller's record, where the walk starts, so this function's own return address is
// left out.
extern "C" __attribute__((noinline, optimize("no-omit-frame-pointer"), no_sanitize_address)) int __btrace(void **buffer,
                                                                                                          int count)
{
    void **own = static_cast<void **>(__builtin_frame_address(0));
    void *sp = own; // nothing of the caller's lies below this frame
    return __btrace_from(static_cast<void **>(own[0]), sp, buffer, count);
}

extern "C" __attribute__((noinline, optimize("no-omit-frame-pointer"))) int btrace(void **buffer, int count)
{
    return __btrace(buffer, count);
}

// The strings belong to btrace_st or are literals, so the caller must not free them. Entries
// beyond the returned count stay untouched.
extern "C" __attribute__((noinline, optimize("no-omit-frame-pointer"))) int btrace_symbols(const char **names,
                                                                                           int count)
{
    if (!names || count <= 0)
        return 0;
    std::vector<void *> addresses((size_t)count);
    int n = __btrace(addresses.data(), count);
    if (n <= 0)
        return n;
    for (int i = 0; i < n; i++) {
        const char *name = addr_to_name((uintptr_t)addresses[(size_t)i]);
        names[i] = name ? name : "????";
    }
    return n;
}
