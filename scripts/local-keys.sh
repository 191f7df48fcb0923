# Sourced by the run scripts: the token signing key and the key and secret of
# project "default"'s built-in application, made once per checkout in .local/
# (kept out of git), so that every core started from this checkout shares them.
mkdir -p .local
if [ ! -s .local/signing.key ]; then
  (umask 077 && head -c 48 /dev/urandom | base64 -w0 > .local/signing.key)
fi
if [ ! -s .local/default-app.key ]; then
  (umask 077 && printf 'app%s' "$(head -c 8 /dev/urandom | od -An -tx1 | tr -d ' \n')" > .local/default-app.key)
fi
if [ ! -s .local/default-app.secret ]; then
  (umask 077 && head -c 24 /dev/urandom | base64 -w0 | tr '+/' '-_' > .local/default-app.secret)
fi
