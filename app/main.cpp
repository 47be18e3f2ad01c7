// app/main.cpp - the entry point (filled in with start-up and teardown).
int main()
{
    return 0;
}
