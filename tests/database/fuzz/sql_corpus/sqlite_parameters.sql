SELECT $a(') , x --';
SELECT :a::b(';) , @c("), #d(/*) */;
