// TOBREL_THREADS as Tobrel.dll takes it and ruvexhost checks it, so that
// the two never disagree on a value.
#ifndef ENCODER_THREADS_H
#define ENCODER_THREADS_H

// The number of worker threads a value asks for: one or two digits from 1
// to 64, with spaces or tabs around them; 0 for anything else.
template <typename Char>
inline int ParseEncoderThreads(const Char* text)
{
    while (*text == ' ' || *text == '\t')
        ++text;
    int n = 0, digits = 0;
    for (; *text >= '0' && *text <= '9'; ++text) {
        if (++digits > 2)
            return 0;
        n = n * 10 + (*text - '0');
    }
    while (*text == ' ' || *text == '\t')
        ++text;
    return *text == 0 && digits > 0 && n >= 1 && n <= 64 ? n : 0;
}

#endif
